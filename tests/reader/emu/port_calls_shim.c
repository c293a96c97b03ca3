/* Loaded into the reader tool with LD_PRELOAD by a test: appends one line to
 * the file named by $READER_PORT_CALLS for every write to a terminal
 * ("write N") and every tcdrain ("tcdrain"), then does the call. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static void note(const char *line) {
    const char *path = getenv("READER_PORT_CALLS");
    if (!path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t (*real_write)(int, const void *, size_t) =
        (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    real_write(fd, line, strlen(line));
    close(fd);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *p, size_t n) {
    ssize_t (*real_write)(int, const void *, size_t) =
        (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (isatty(fd)) {
        char line[48];
        snprintf(line, sizeof line, "write %zu\n", n);
        note(line);
    }
    return real_write(fd, p, n);
}

__attribute__((visibility("default"))) int tcdrain(int fd) {
    int (*real_tcdrain)(int) = (int (*)(int))dlsym(RTLD_NEXT, "tcdrain");
    note("tcdrain\n");
    return real_tcdrain(fd);
}
