/* The reader tool: reads the identity card on a USB card reader, or the
 * reader's security module (SAM) id, and prints the result as one JSON object.
 * The service runs it as "cd ./reader/ && ./a.out ..." and decodes its whole
 * output; see README.md for the options, the reply keys and the codes. */
#include <errno.h>
#include <getopt.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "compose.h"
#include "connect.h"
#include "jsonout.h"
#include "readmark.h"
#include "reply.h"
#include "samread.h"
#include "settings.h"
#include "sim.h"
#include "stop.h"
#include "usbscan.h"

/* CORVELLE_VERSION comes from the makefile: the project version. */
#define TOOL_VERSION "corvelle-reader " CORVELLE_VERSION

enum exit_status {
    EXIT_RAN = 0,
    EXIT_USAGE = 2,
    EXIT_SIM_CONFIG = 3,
    EXIT_INTERNAL = 4,
};

enum mode { MODE_NONE, MODE_VERSION, MODE_CARD, MODE_SAM, MODE_REMOVED };

typedef struct {
    enum mode mode;
    bool no_photo;
    bool once;
    int wait_s; /* 0: no wait */
    int removed_s; /* -r: how long to wait for the card to go */
} options;

static void usage(void) {
    fputs("usage: a.out -v                      print the version\n"
          "       a.out -w [-n] [-o] [-t N]     read the card (JSON)\n"
          "       a.out -d                      read the SAM id (JSON)\n"
          "       a.out -r N                    wait up to N seconds (1 to 600) for the card\n"
          "                                     to be taken off (JSON)\n"
          "  -n    leave the photo out\n"
          "  -o    read once: a card already read must be put on again\n"
          "  -t N  wait up to N seconds (1 to 600) for a card\n",
          stderr);
}

/* Digits only, 1 to 600. */
static int parse_wait(const char *s) {
    int n = 0;
    if (!*s)
        return -1;
    for (; *s; s++) {
        if (*s < '0' || *s > '9')
            return -1;
        n = n * 10 + (*s - '0');
        if (n > 600)
            return -1;
    }
    return n >= 1 ? n : -1;
}

static int parse_options(int argc, char **argv, options *o) {
    memset(o, 0, sizeof *o);
    opterr = 0;
    int c;
    bool card_option = false;
    while ((c = getopt(argc, argv, "+vwdnot:r:")) != -1) {
        enum mode m = MODE_NONE;
        switch (c) {
        case 'v': m = MODE_VERSION; break;
        case 'w': m = MODE_CARD; break;
        case 'd': m = MODE_SAM; break;
        case 'n': o->no_photo = card_option = true; break;
        case 'o': o->once = card_option = true; break;
        case 't':
            card_option = true;
            if ((o->wait_s = parse_wait(optarg)) < 0) {
                fprintf(stderr, "a.out: -t needs a whole number of seconds from 1 to 600, not '%s'\n",
                        optarg);
                return -1;
            }
            break;
        case 'r':
            m = MODE_REMOVED;
            if ((o->removed_s = parse_wait(optarg)) < 0) {
                fprintf(stderr, "a.out: -r needs a whole number of seconds from 1 to 600, not '%s'\n",
                        optarg);
                return -1;
            }
            break;
        case ':':
        case '?':
        default:
            if (optopt == 't' || optopt == 'r')
                fprintf(stderr, "a.out: -%c needs a number of seconds\n", optopt);
            else
                fprintf(stderr, "a.out: unknown option '-%c'\n", optopt);
            return -1;
        }
        if (m != MODE_NONE) {
            if (o->mode != MODE_NONE && o->mode != m) {
                fputs("a.out: give only one of -v, -w, -d and -r\n", stderr);
                return -1;
            }
            o->mode = m;
        }
    }
    if (optind < argc) {
        fprintf(stderr, "a.out: unexpected argument '%s'\n", argv[optind]);
        return -1;
    }
    if (o->mode == MODE_NONE) {
        fputs("a.out: give one of -v, -w, -d and -r\n", stderr);
        return -1;
    }
    if (card_option && o->mode != MODE_CARD) {
        fputs("a.out: -n, -o and -t go with -w only\n", stderr);
        return -1;
    }
    return 0;
}

static int write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

_Static_assert(F_FRONTIMG == CARD_KEYS - 2 && F_BACKIMG == CARD_KEYS - 1,
               "the card faces are the reply's last members");

/* Writes a card record, which holds a photo: the output grows once instead
 * of step by step. When the card's faces were drawn the object is left open
 * before them, and write_faces() ends it as the output goes out; otherwise
 * the faces are let go. So once the command has run, faces that are still
 * drawn always follow the output. */
static void write_card_record(jbuf *out, const record *r, size_t keys, card_faces *faces) {
    size_t need = 4096;
    for (size_t i = 0; i < keys; i++)
        need += r->values[i] ? strlen(r->values[i]) : 0;
    jb_reserve(out, need);
    if (keys == CARD_KEYS && card_faces_drawn(faces)) {
        record_write_open(out, r, F_FRONTIMG);
        return;
    }
    card_faces_free(faces);
    record_write(out, r, keys);
}

static int fd_sink(void *ctx, const char *text, size_t n) {
    return write_all(*(const int *)ctx, text, n);
}

/* The reply's last members, frontImg and backImg, and its end: the faces'
 * BMP files in Base64, encoded from the pictures as they go out. Returns 0,
 * or -1 when the output cannot be written (errno set). */
static int write_faces(int fd, const card_faces *faces) {
    char key[64];
    for (int back = 0; back < 2; back++) {
        snprintf(key, sizeof key, ",\"%s\":\"", card_keys[back ? F_BACKIMG : F_FRONTIMG]);
        if (write_all(fd, key, strlen(key)) != 0 ||
            bmp_base64_stream(back ? &faces->back : &faces->front, FACE_PIXELS_PER_METRE, fd_sink,
                              &fd) != 0 ||
            write_all(fd, "\"", 1) != 0)
            return -1;
    }
    return write_all(fd, "}\n", 2);
}

/* Opens the reader named by reader.conf beside the tool and runs the card
 * read (-w) or the SAM id query (-d) on it; the photo is decoded once the
 * reader is released. Returns 0, or -1 when out of memory. A request to stop
 * (SIGTERM) ends the run with the reader released and nothing written. */
static int run_reader(const options *o, jbuf *out, card_faces *faces) {
    stop_install();
    record r;
    char detail[512], dir[4096], path[4200];
    reader_settings settings;
    tool_dir(dir, sizeof dir);
    snprintf(path, sizeof path, "%sreader.conf", dir);
    size_t keys = o->mode == MODE_CARD ? CARD_KEYS : RESULT_KEYS; /* -d and -r: the result keys */
    if (settings_load(path, &settings, detail, sizeof detail) != 0) {
        record_set_outcome(&r, OUTCOME_SETTINGS, detail);
        record_write(out, &r, keys);
        return 0;
    }
    reader_conn conn;
    enum outcome oc = reader_connect(&settings, &conn, detail, sizeof detail);
    if (oc != OUTCOME_OK) {
        record_set_outcome(&r, oc, detail);
        record_write(out, &r, keys);
        return 0;
    }
    sam_card *card = malloc(sizeof *card);
    int rc = 0;
    if (!card) {
        rc = -1;
    } else if (o->mode == MODE_CARD) {
        rc = sam_read_card(conn.link, &settings, o->no_photo, o->once, o->wait_s, &r, card);
    } else if (o->mode == MODE_REMOVED) {
        rc = sam_wait_removed(conn.link, &settings, o->removed_s, &r, card);
    } else {
        rc = sam_read_id(conn.link, &settings, &r, card);
    }
    reader_disconnect(&conn);
    if (rc == 0 && o->mode == MODE_CARD && !stop_requested()) {
        sam_decode_photo(&settings, &r, card);
        compose_for_settings(&settings, &r, faces);
    }
    if (rc == 0 && !stop_requested())
        write_card_record(out, &r, keys, faces);
    else
        card_faces_free(faces);
    if (card) {
        sam_card_free(card);
        free(card);
    }
    return rc;
}

/* The simulator's card read; its faces are composed as a real card's, with
 * the settings of reader.conf. Returns 0, or -1 when out of memory. */
static int run_simulated_card(const options *o, jbuf *out, card_faces *faces) {
    record r;
    char detail[512], dir[4096], path[4200];
    reader_settings settings;
    tool_dir(dir, sizeof dir);
    snprintf(path, sizeof path, "%sreader.conf", dir);
    if (settings_load(path, &settings, detail, sizeof detail) != 0) {
        record_set_outcome(&r, OUTCOME_SETTINGS, detail);
        record_write(out, &r, CARD_KEYS);
        return 0;
    }
    sim_card card;
    if (sim_read_card(o->no_photo, o->once, o->wait_s, &r, &card) != 0)
        return -1;
    compose_for_settings(&settings, &r, faces);
    write_card_record(out, &r, CARD_KEYS, faces);
    sim_card_free(&card);
    return 0;
}

/* Builds what the command prints: out, and after it the card's faces when
 * they were drawn; returns 0, or -1 when out of memory. */
static int run_command(const options *o, bool sim, jbuf *out, card_faces *faces) {
    record r;
    switch (o->mode) {
    case MODE_VERSION:
        jb_puts(out, TOOL_VERSION);
        if (isatty(STDOUT_FILENO))
            jb_puts(out, "\n");
        return 0;
    case MODE_CARD:
        if (!sim)
            return run_reader(o, out, faces);
        return run_simulated_card(o, out, faces);
    case MODE_SAM:
        if (!sim)
            return run_reader(o, out, faces);
        record_set_outcome(&r, OUTCOME_OK, NULL);
        r.values[F_RETMSG] = sim_sam_id();
        record_write(out, &r, RESULT_KEYS);
        return 0;
    case MODE_REMOVED:
        if (!sim)
            return run_reader(o, out, faces);
        sim_wait_removed(o->removed_s, &r);
        record_write(out, &r, RESULT_KEYS);
        return 0;
    case MODE_NONE:
        break;
    }
    return -1;
}

int main(int argc, char **argv) {
    char err[512];
    bool sim = sim_enabled();
    sim_knobs knobs;
    memset(&knobs, 0, sizeof knobs);
    knobs.delay_ms = -1;
    knobs.exit_status = -1;
    if (sim) {
        if (sim_load_knobs(&knobs, err, sizeof err) != 0 ||
            sim_record_args(&knobs, argc, argv, err, sizeof err) != 0) {
            fprintf(stderr, "a.out: simulator: %s\n", err);
            sim_knobs_free(&knobs);
            return EXIT_SIM_CONFIG;
        }
    }

    options o;
    if (parse_options(argc, argv, &o) != 0) {
        usage();
        sim_knobs_free(&knobs);
        return EXIT_USAGE;
    }

    if (knobs.delay_ms > 0)
        sleep_ms(knobs.delay_ms);
    if (knobs.stderr_text)
        write_all(STDERR_FILENO, knobs.stderr_text, strlen(knobs.stderr_text));

    jbuf out;
    jb_init(&out);
    card_faces faces;
    memset(&faces, 0, sizeof faces);
    int rc = 0;
    if (knobs.has_output)
        jb_append(&out, knobs.output, knobs.output_len);
    else
        rc = run_command(&o, sim, &out, &faces);
    int status = EXIT_RAN;
    if (stop_requested()) {
        jb_free(&out);
        card_faces_free(&faces);
        sim_knobs_free(&knobs);
        stop_exit();
    }
    if (rc != 0 || jb_failed(&out)) {
        fputs("a.out: out of memory\n", stderr);
        status = EXIT_INTERNAL;
    } else if (write_all(STDOUT_FILENO, out.data ? out.data : "", out.len) != 0 ||
               (card_faces_drawn(&faces) && write_faces(STDOUT_FILENO, &faces) != 0)) {
        fprintf(stderr, "a.out: writing the output: %s\n", strerror(errno));
        status = EXIT_INTERNAL;
    } else {
        if (knobs.exit_status >= 0)
            status = knobs.exit_status;
        /* The card read is noted only now that its reply went out whole: a
         * run stopped before this leaves the earlier mark as it was. */
        if (status == EXIT_RAN)
            readmark_commit();
    }
    jb_free(&out);
    card_faces_free(&faces);
    sim_knobs_free(&knobs);
    return status;
}
