#include "sim.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base64.h"
#include "images.h"
#include "jsonout.h"
#include "readmark.h"

bool sim_enabled(void) {
    const char *v = getenv("CORVELLE_READER_SIM");
    if (v)
        return v[0] != '\0' && strcmp(v, "0") != 0;
    return access("simulate", F_OK) == 0;
}

/* ---- knobs ---- */

enum { K_DELAY, K_EXIT, K_OUTPUT, K_OUTPUT_FILE, K_STDERR, K_ARGS_FILE, K_COUNT };

static const struct {
    const char *conf_key;
    const char *env;
} knob_names[K_COUNT] = {
    [K_DELAY] = {"delay_ms", "CORVELLE_SIM_DELAY_MS"},
    [K_EXIT] = {"exit_status", "CORVELLE_SIM_EXIT_STATUS"},
    [K_OUTPUT] = {"output", "CORVELLE_SIM_OUTPUT"},
    [K_OUTPUT_FILE] = {"output_file", "CORVELLE_SIM_OUTPUT_FILE"},
    [K_STDERR] = {"stderr", "CORVELLE_SIM_STDERR"},
    [K_ARGS_FILE] = {"args_file", "CORVELLE_SIM_ARGS_FILE"},
};

static void set_raw(char *raw[K_COUNT], int k, const char *v, size_t n) {
    free(raw[k]);
    raw[k] = strndup(v, n);
}

/* Reads simulator.conf into raw; a missing file is no error. */
static int read_conf(char *raw[K_COUNT], char *err, size_t errlen) {
    FILE *f = fopen("simulator.conf", "re");
    if (!f) {
        if (errno == ENOENT)
            return 0;
        snprintf(err, errlen, "simulator.conf: %s", strerror(errno));
        return -1;
    }
    char *line = NULL;
    size_t cap = 0;
    ssize_t n;
    int lineno = 0, rc = 0;
    while ((n = getline(&line, &cap, f)) >= 0) {
        lineno++;
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        const char *p = line;
        if (lineno == 1 && strncmp(p, "\xEF\xBB\xBF", 3) == 0)
            p += 3; /* a byte order mark that an editor put there */
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0' || *p == '#')
            continue;
        const char *eq = strchr(p, '=');
        if (!eq) {
            snprintf(err, errlen, "simulator.conf line %d: expected key=value", lineno);
            rc = -1;
            break;
        }
        const char *kend = eq;
        while (kend > p && (kend[-1] == ' ' || kend[-1] == '\t'))
            kend--;
        int k = 0;
        for (; k < K_COUNT; k++)
            if (strlen(knob_names[k].conf_key) == (size_t)(kend - p) &&
                memcmp(knob_names[k].conf_key, p, (size_t)(kend - p)) == 0)
                break;
        if (k == K_COUNT) {
            snprintf(err, errlen, "simulator.conf line %d: unknown key '%.*s'", lineno,
                     (int)(kend - p), p);
            rc = -1;
            break;
        }
        set_raw(raw, k, eq + 1, strlen(eq + 1));
        if (!raw[k]) {
            snprintf(err, errlen, "out of memory");
            rc = -1;
            break;
        }
    }
    if (rc == 0 && ferror(f)) {
        snprintf(err, errlen, "simulator.conf: read error");
        rc = -1;
    }
    free(line);
    fclose(f);
    return rc;
}

/* Parses a plain decimal number in [0, max], blanks around it allowed; an
 * empty (or all blank) text means "not set". */
static int parse_number(const char *name, const char *v, long max, long *out, char *err,
                        size_t errlen) {
    *out = -1;
    if (!v)
        return 0;
    const char *p = v, *end = v + strlen(v);
    while (*p == ' ' || *p == '\t')
        p++;
    while (end > p && (end[-1] == ' ' || end[-1] == '\t'))
        end--;
    if (p == end)
        return 0;
    long n = 0;
    for (; p < end; p++) {
        if (*p < '0' || *p > '9' || n > max) {
            snprintf(err, errlen, "%s: not a number from 0 to %ld: '%s'", name, max, v);
            return -1;
        }
        n = n * 10 + (*p - '0');
    }
    if (n > max) {
        snprintf(err, errlen, "%s: not a number from 0 to %ld: '%s'", name, max, v);
        return -1;
    }
    *out = n;
    return 0;
}

static int read_file(const char *path, char **data, size_t *len, char *err, size_t errlen) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(err, errlen, "output_file %s: %s", path, strerror(errno));
        return -1;
    }
    jbuf b;
    jb_init(&b);
    char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            snprintf(err, errlen, "output_file %s: %s", path, strerror(errno));
            close(fd);
            jb_free(&b);
            return -1;
        }
        if (n == 0)
            break;
        jb_append(&b, chunk, (size_t)n);
    }
    close(fd);
    if (!jb_reserve(&b, 0)) {
        snprintf(err, errlen, "out of memory");
        jb_free(&b);
        return -1;
    }
    *data = b.data;
    *len = b.len;
    return 0;
}

int sim_load_knobs(sim_knobs *k, char *err, size_t errlen) {
    memset(k, 0, sizeof *k);
    k->delay_ms = -1;
    k->exit_status = -1;
    char *raw[K_COUNT] = {0};
    int rc = read_conf(raw, err, errlen);
    for (int i = 0; rc == 0 && i < K_COUNT; i++) {
        const char *v = getenv(knob_names[i].env);
        if (v) {
            set_raw(raw, i, v, strlen(v));
            if (!raw[i]) {
                snprintf(err, errlen, "out of memory");
                rc = -1;
            }
        }
    }
    long n;
    if (rc == 0)
        rc = parse_number(knob_names[K_DELAY].conf_key, raw[K_DELAY], 600000, &k->delay_ms, err,
                          errlen);
    if (rc == 0) {
        rc = parse_number(knob_names[K_EXIT].conf_key, raw[K_EXIT], 255, &n, err, errlen);
        k->exit_status = (int)n;
    }
    if (rc == 0 && raw[K_OUTPUT]) {
        k->has_output = true;
        k->output_len = strlen(raw[K_OUTPUT]);
        k->output = raw[K_OUTPUT];
        raw[K_OUTPUT] = NULL;
    } else if (rc == 0 && raw[K_OUTPUT_FILE] && raw[K_OUTPUT_FILE][0]) {
        rc = read_file(raw[K_OUTPUT_FILE], &k->output, &k->output_len, err, errlen);
        k->has_output = rc == 0;
    }
    if (rc == 0 && raw[K_STDERR] && raw[K_STDERR][0]) {
        k->stderr_text = raw[K_STDERR];
        raw[K_STDERR] = NULL;
    }
    if (rc == 0 && raw[K_ARGS_FILE] && raw[K_ARGS_FILE][0]) {
        k->args_file = raw[K_ARGS_FILE];
        raw[K_ARGS_FILE] = NULL;
    }
    for (int i = 0; i < K_COUNT; i++)
        free(raw[i]);
    if (rc != 0)
        sim_knobs_free(k);
    return rc;
}

void sim_knobs_free(sim_knobs *k) {
    free(k->output);
    free(k->stderr_text);
    free(k->args_file);
    k->output = k->stderr_text = k->args_file = NULL;
    k->has_output = false;
}

int sim_record_args(const sim_knobs *k, int argc, char **argv, char *err, size_t errlen) {
    if (!k->args_file)
        return 0;
    jbuf b;
    jb_init(&b);
    jb_append(&b, "[", 1);
    for (int i = 1; i < argc; i++) {
        if (i > 1)
            jb_append(&b, ",", 1);
        jb_quoted(&b, argv[i], strlen(argv[i]));
    }
    jb_append(&b, "]\n", 2);
    if (jb_failed(&b)) {
        snprintf(err, errlen, "out of memory");
        jb_free(&b);
        return -1;
    }
    int fd = open(k->args_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        snprintf(err, errlen, "args_file %s: %s", k->args_file, strerror(errno));
        jb_free(&b);
        return -1;
    }
    /* One write per line, so lines of runs that overlap do not interleave. */
    ssize_t n;
    do
        n = write(fd, b.data, b.len);
    while (n < 0 && errno == EINTR);
    int rc = 0;
    if (n != (ssize_t)b.len) {
        snprintf(err, errlen, "args_file %s: %s", k->args_file,
                 n < 0 ? strerror(errno) : "short write");
        rc = -1;
    }
    close(fd);
    jb_free(&b);
    return rc;
}

/* ---- the sample card ---- */

void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* An 18-character id: 6-digit area, birth date, 3-digit sequence (even for a
 * woman) and the ISO 7064 MOD 11-2 check character. */
static void make_card_number(char out[19]) {
    static const char base[] = "99010119900307002";
    static const int weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
    int sum = 0;
    for (int i = 0; i < 17; i++)
        sum += (base[i] - '0') * weights[i];
    memcpy(out, base, 17);
    out[17] = "10X98765432"[sum % 11];
    out[18] = '\0';
}

static char *encoded_image(int (*draw)(bmp_file *)) {
    bmp_file f;
    if (draw(&f) != 0)
        return NULL;
    char *s = base64_encode(f.data, f.size);
    bmp_free(&f);
    return s;
}

int sim_read_card(bool no_photo, bool once, int wait_s, record *r, sim_card *card) {
    memset(card, 0, sizeof *card);
    long deadline = now_ms() + (long)wait_s * 1000;
    enum outcome missing;
    for (;;) {
        if (access("card.absent", F_OK) == 0) {
            readmark_clear(); /* taking the card off forgets that it was read */
            missing = OUTCOME_NO_CARD;
        } else if (once && readmark_exists()) { /* there is only the one card */
            missing = OUTCOME_CARD_ALREADY_READ;
        } else {
            break;
        }
        long left = deadline - now_ms();
        if (left <= 0) {
            record_set_outcome(r, missing,
                               missing == OUTCOME_NO_CARD
                                   ? "simulator: card.absent exists (no card on the reader)"
                                   : "simulator: read once: the card was read last (card.read)");
            return 0;
        }
        sleep_ms(left < 100 ? left : 100);
    }

    make_card_number(card->cardno);
    if (!no_photo && !(card->photo = encoded_image(image_photo)))
        return -1;
    record_set_outcome(r, OUTCOME_OK, NULL);
    r->values[F_NAME] = "林样例";
    r->values[F_SEX] = "女";
    r->values[F_NATION] = "汉";
    r->values[F_BORN] = "19900307";
    r->values[F_ADDRESS] = "示例省样板市演示区虚构路88号";
    r->values[F_CARDNO] = card->cardno;
    r->values[F_USERLIFEB] = "20200315";
    r->values[F_USERLIFEE] = "20400315";
    r->values[F_POLICE] = "样板市公安局演示分局";
    r->values[F_PHOTOBASE64] = card->photo;
    readmark_pending(card->cardno);
    return 0;
}

void sim_card_free(sim_card *card) {
    free(card->photo);
    card->photo = NULL;
}

void sim_wait_removed(int wait_s, record *r) {
    long deadline = now_ms() + (long)wait_s * 1000;
    for (bool first = true;; first = false) {
        if (access("card.absent", F_OK) == 0) {
            readmark_clear();
            record_set_outcome(r, first ? OUTCOME_NO_CARD : OUTCOME_OK, NULL);
            if (!first)
                r->values[F_RETMSG] = REMOVED_RETMSG;
            return;
        }
        long left = deadline - now_ms();
        if (left <= 0) {
            record_set_outcome(r, OUTCOME_CARD_ALREADY_READ, NULL);
            return;
        }
        sleep_ms(left < 50 ? left : 50);
    }
}

const char *sim_sam_id(void) { return "99.01-20240101-0000012345-0123456789"; }
