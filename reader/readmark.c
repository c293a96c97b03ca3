#define _GNU_SOURCE /* mkostemp */
#include "readmark.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

enum { KEY_LEN = 16, PATH_LEN = 4096 + 32 };

/* The directory that holds the mark and its key, with a trailing '/', or ""
 * for the working directory. */
static const char *mark_dir(void) {
    static char dir[4096 + 2];
    const char *env = getenv("RUNTIME_DIRECTORY");
    /* systemd joins several runtime directories with ':'; the unit names one. */
    if (!env || env[0] != '/' || strchr(env, ':') ||
        snprintf(dir, sizeof dir, "%s/", env) >= (int)sizeof dir)
        return "";
    return dir;
}

static void in_dir(char out[PATH_LEN], const char *name) {
    snprintf(out, PATH_LEN, "%s%s", mark_dir(), name);
}

const char *readmark_path(void) {
    static char path[PATH_LEN];
    in_dir(path, "card.read");
    return path;
}

/* ---- SipHash-2-4 (Aumasson and Bernstein), 64-bit output ---- */

static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

static uint64_t le64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

#define SIPROUND                                                                                   \
    do {                                                                                           \
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);                                  \
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;                                                     \
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;                                                     \
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);                                  \
    } while (0)

uint64_t readmark_siphash(const uint8_t key[16], const uint8_t *msg, size_t len) {
    const uint64_t k0 = le64(key), k1 = le64(key + 8);
    uint64_t v0 = k0 ^ 0x736f6d6570736575u, v1 = k1 ^ 0x646f72616e646f6du;
    uint64_t v2 = k0 ^ 0x6c7967656e657261u, v3 = k1 ^ 0x7465646279746573u;
    size_t whole = len - len % 8;
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = le64(msg + i);
        v3 ^= m;
        SIPROUND;
        SIPROUND;
        v0 ^= m;
    }
    uint64_t last = (uint64_t)(len & 0xff) << 56;
    for (size_t i = 0; i < len % 8; i++)
        last |= (uint64_t)msg[whole + i] << (8 * i);
    v3 ^= last;
    SIPROUND;
    SIPROUND;
    v0 ^= last;
    v2 ^= 0xff;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    SIPROUND;
    return v0 ^ v1 ^ v2 ^ v3;
}

void readmark_digest(const uint8_t key[16], const char *cardno, char out[40]) {
    uint64_t h = readmark_siphash(key, (const uint8_t *)cardno, strlen(cardno));
    snprintf(out, 40, "siphash24:%016" PRIx64 "\n", h);
}

/* ---- files: never through a link, never a FIFO or a device ---- */

/* Reads up to cap-1 bytes of a regular file into buf (NUL-terminated);
 * returns the count, or -1 when it is missing or not a regular file. Opening
 * never blocks (a FIFO put there answers at once and is refused). */
static ssize_t read_regular(const char *path, char *buf, size_t cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    ssize_t n;
    do
        n = read(fd, buf, cap - 1);
    while (n < 0 && errno == EINTR);
    close(fd);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    return n;
}

/* Writes text into a new file (mode 0600) beside path and gives it the
 * name path: replacing whatever was there (a FIFO, a link: not followed),
 * or, with `keep`, only when nothing was. Returns 0, 1 when `keep` found
 * the name taken, -1 on failure. */
static int put_file(const char *path, const char *text, bool keep) {
    char tmp[PATH_LEN + 8];
    if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", path) >= (int)sizeof tmp)
        return -1;
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t n = strlen(text);
    ssize_t w;
    do
        w = write(fd, text, n);
    while (w < 0 && errno == EINTR);
    int rc = close(fd) == 0 && w == (ssize_t)n ? 0 : -1;
    if (rc == 0) {
        if (keep) {
            if (link(tmp, path) != 0)
                rc = errno == EEXIST ? 1 : -1;
        } else if (rename(tmp, path) != 0) {
            rc = -1;
        }
    }
    unlink(tmp); /* after rename there is nothing of that name */
    return rc;
}

static int hexval(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

/* The key: 32 lowercase hex digits and a line feed. */
static bool parse_key(const char *text, ssize_t n, uint8_t key[KEY_LEN]) {
    if (n != 2 * KEY_LEN + 1 || text[2 * KEY_LEN] != '\n')
        return false;
    for (int i = 0; i < KEY_LEN; i++) {
        int hi = hexval(text[2 * i]), lo = hexval(text[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        key[i] = (uint8_t)(hi << 4 | lo);
    }
    return true;
}

static bool random_bytes(uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= (size_t)got;
    }
    return true;
}

/* The key beside the mark; made when missing (or not a key). With `create`
 * false a missing key is not made: there is no mark it could match. */
static bool load_key(uint8_t key[KEY_LEN], bool create) {
    char path[PATH_LEN];
    in_dir(path, "card.key");
    for (int attempt = 0; attempt < 3; attempt++) {
        char text[64];
        ssize_t n = read_regular(path, text, sizeof text);
        if (n >= 0 && parse_key(text, n, key))
            return true;
        if (!create)
            return false;
        uint8_t fresh[KEY_LEN];
        if (!random_bytes(fresh, sizeof fresh))
            return false;
        char hex[2 * KEY_LEN + 2];
        for (int i = 0; i < KEY_LEN; i++)
            snprintf(hex + 2 * i, 3, "%02x", fresh[i]);
        hex[2 * KEY_LEN] = '\n';
        hex[2 * KEY_LEN + 1] = '\0';
        /* A missing key is made only where none is (two runs racing agree on
         * one); something that is not a key is replaced. */
        int rc = put_file(path, hex, n < 0 && access(path, F_OK) != 0);
        if (rc == 0) {
            memcpy(key, fresh, sizeof fresh);
            return true;
        }
        if (rc < 0)
            return false;
        /* rc == 1: another run made it first; read that one. */
    }
    return false;
}

/* ---- the mark ---- */

static char pending[64];
static bool has_pending;

static void set_now(const char *cardno) {
    uint8_t key[KEY_LEN];
    char text[40];
    if (!load_key(key, true))
        return; /* no key, no mark: only the read-once bookkeeping is lost */
    readmark_digest(key, cardno, text);
    put_file(readmark_path(), text, false);
}

void readmark_pending(const char *cardno) {
    snprintf(pending, sizeof pending, "%s", cardno);
    has_pending = true;
}

void readmark_commit(void) {
    if (!has_pending)
        return;
    has_pending = false;
    set_now(pending);
}

void readmark_clear(void) {
    has_pending = false;
    unlink(readmark_path());
}

bool readmark_exists(void) {
    struct stat st;
    return lstat(readmark_path(), &st) == 0 && S_ISREG(st.st_mode);
}

bool readmark_matches(const char *cardno) {
    char got[64];
    ssize_t n = read_regular(readmark_path(), got, sizeof got);
    uint8_t key[KEY_LEN];
    if (n <= 0 || !load_key(key, false))
        return false;
    char want[40];
    readmark_digest(key, cardno, want);
    return strcmp(got, want) == 0;
}
