#include "readmark.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const char *readmark_path(void) {
    static char path[4096 + 16];
    const char *dir = getenv("RUNTIME_DIRECTORY");
    /* systemd joins several runtime directories with ':'; the unit names one. */
    if (!dir || dir[0] != '/' || strchr(dir, ':') ||
        snprintf(path, sizeof path, "%s/card.read", dir) >= (int)sizeof path)
        return "card.read";
    return path;
}

/* "fnv1a64:" and the 64-bit FNV-1a hash of the number in hex, a line. */
static void digest(const char *cardno, char out[32]) {
    uint64_t h = 0xcbf29ce484222325u;
    for (const unsigned char *p = (const unsigned char *)cardno; *p; p++) {
        h ^= *p;
        h *= 0x100000001b3u;
    }
    snprintf(out, 32, "fnv1a64:%016" PRIx64 "\n", h);
}

void readmark_set(const char *cardno) {
    char text[32];
    digest(cardno, text);
    const char *path = readmark_path();
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    size_t n = strlen(text);
    ssize_t w;
    do
        w = write(fd, text, n);
    while (w < 0 && errno == EINTR);
    close(fd);
    if (w != (ssize_t)n)
        unlink(path); /* a torn mark would name no card anyway */
}

void readmark_clear(void) { unlink(readmark_path()); }

bool readmark_exists(void) { return access(readmark_path(), F_OK) == 0; }

bool readmark_matches(const char *cardno) {
    int fd = open(readmark_path(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char got[40];
    ssize_t n;
    do
        n = read(fd, got, sizeof got - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0)
        return false;
    got[n] = '\0';
    char want[32];
    digest(cardno, want);
    return strcmp(got, want) == 0;
}
