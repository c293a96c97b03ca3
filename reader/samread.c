#include "samread.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base64.h"
#include "photo.h"

enum { POLL_INTERVAL_MS = 250 };

static const struct {
    uint8_t sw3;
    enum outcome outcome;
    const char *retcode;
} statuses[] = {
    {0x80, OUTCOME_NO_CARD, "0x80"},
    {0x81, OUTCOME_CARD_ALREADY_READ, "0x81"},
    {0x41, OUTCOME_READ_FAILED, "0x41"},
    {0x40, OUTCOME_WRONG_CARD, "0x40"},
    {0x10, OUTCOME_SAM_REQUEST_ERROR, "0x10"},
    {0x11, OUTCOME_SAM_REQUEST_ERROR, "0x11"},
    {0x21, OUTCOME_SAM_REQUEST_ERROR, "0x21"},
    {0x24, OUTCOME_SAM_UNKNOWN, "0x24"},
    {0x31, OUTCOME_AUTH_FAILED, "0x31"},
    {0x32, OUTCOME_AUTH_FAILED, "0x32"},
    {0x33, OUTCOME_AUTH_FAILED, "0x33"},
    {0x60, OUTCOME_SAM_SELF_TEST, "0x60"},
    {0x66, OUTCOME_SAM_NOT_AUTHORISED, "0x66"},
    {0x91, OUTCOME_NO_CONTENT, "0x91"},
};

enum outcome sam_status_outcome(uint8_t sw3, const char **retcode) {
    for (size_t i = 0; i < sizeof statuses / sizeof statuses[0]; i++)
        if (statuses[i].sw3 == sw3) {
            *retcode = statuses[i].retcode;
            return statuses[i].outcome;
        }
    *retcode = "0x24"; /* any other status counts as the SAM's "unknown" */
    return OUTCOME_SAM_UNKNOWN;
}

typedef struct {
    sam_link *link;
    int timeout_ms;
    uint8_t buf[SAM_MAX_BODY];
    sam_reply reply;
    enum outcome failure;
    const char *retcode; /* NULL: the outcome's own */
    sam_card *card;
} session;

static void note(sam_card *c, const char *fmt, const char *a, const char *b) {
    size_t at = strlen(c->errmsg);
    if (at && at + 2 < sizeof c->errmsg) {
        memcpy(c->errmsg + at, "; ", 3);
        at += 2;
    }
    snprintf(c->errmsg + at, sizeof c->errmsg - at, fmt, a, b);
}

/* One exchange. Returns 0 with the reply in s->reply (any status), or -1
 * with s->failure and the errmsg set. */
static int command(session *s, uint8_t cmd, uint8_t param, const char *what) {
    frame_result why;
    exchange_result ex =
        sam_exchange(s->link, cmd, param, NULL, 0, s->timeout_ms, s->buf, &s->reply, &why);
    if (ex == EX_OK)
        return 0;
    char name[64];
    snprintf(name, sizeof name, "%s (%02X %02X)", what, cmd, param);
    s->retcode = NULL;
    switch (ex) {
    case EX_TIMEOUT:
    case EX_IO:
        s->failure = OUTCOME_NO_ANSWER;
        note(s->card, "%s: %s", name, s->link->detail);
        break;
    default:
        s->failure = OUTCOME_BAD_REPLY;
        note(s->card, "%s: %s", name, why == FRAME_SHORT ? s->link->detail : frame_result_name(why));
        break;
    }
    return -1;
}

/* Notes the status of the reply to a command. */
static void note_status(session *s, const char *what, uint8_t cmd, uint8_t param) {
    char name[64], st[48];
    snprintf(name, sizeof name, "%s (%02X %02X)", what, cmd, param);
    snprintf(st, sizeof st, "SW %02X %02X %02X", s->reply.sw1, s->reply.sw2, s->reply.sw3);
    note(s->card, "%s: %s", name, st);
}

/* Ends an operation on a status other than the one expected. */
static int status_failure(session *s, const char *what, uint8_t cmd, uint8_t param) {
    s->failure = sam_status_outcome(s->reply.sw3, &s->retcode);
    note_status(s, what, cmd, param);
    return -1;
}

/* The SAM's status, with one reset when it is not ready. */
static int check_sam(session *s) {
    if (command(s, 0x11, 0xFF, "SAM status") != 0)
        return -1;
    if (s->reply.sw3 == 0x90)
        return 0;
    if (command(s, 0x10, 0xFF, "SAM reset") != 0 || command(s, 0x11, 0xFF, "SAM status") != 0)
        return -1;
    if (s->reply.sw3 == 0x90)
        return 0;
    return status_failure(s, "SAM status", 0x11, 0xFF);
}

static void finish(session *s, record *r) {
    const char *detail = s->card->errmsg[0] ? s->card->errmsg : NULL;
    record_set_outcome_retcode(r, s->failure, s->retcode, detail);
}

static void sleep_for(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

/* Where the -o mark is kept: in the runtime directory that systemd gives the
 * service (its working directory is read-only there), else in the working
 * directory. */
static const char *mark_path(void) {
    static char path[4096 + 16];
    const char *dir = getenv("RUNTIME_DIRECTORY");
    if (!dir || dir[0] != '/' || strchr(dir, ':') ||
        snprintf(path, sizeof path, "%s/card.read", dir) >= (int)sizeof path)
        return "card.read";
    return path;
}

static void set_mark(bool on) {
    if (!on) {
        unlink(mark_path());
        return;
    }
    int fd = open(mark_path(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd); /* a read-only directory only loses the -o bookkeeping */
}

/* Finds and selects a card, polling until deadline. Returns 0 when selected. */
static int find_card(session *s, bool once, long deadline) {
    for (;;) {
        if (command(s, 0x20, 0x01, "find card") != 0)
            return -1;
        enum outcome waiting;
        if (s->reply.sw3 == 0x9F || s->reply.sw3 == 0x90) {
            if (!(once && access(mark_path(), F_OK) == 0)) {
                if (command(s, 0x20, 0x02, "select card") != 0)
                    return -1;
                if (s->reply.sw3 != 0x90)
                    return status_failure(s, "select card", 0x20, 0x02);
                return 0;
            }
            waiting = OUTCOME_CARD_ALREADY_READ;
        } else if (s->reply.sw3 == 0x80) {
            set_mark(false); /* the reader is empty: the card was taken off */
            waiting = OUTCOME_NO_CARD;
        } else {
            return status_failure(s, "find card", 0x20, 0x01);
        }
        long left = deadline - sam_now_ms();
        if (left <= 0) {
            s->failure = waiting;
            s->retcode = NULL;
            return -1;
        }
        sleep_for(left < POLL_INTERVAL_MS ? left : POLL_INTERVAL_MS);
    }
}

static int wrong_lengths(session *s, const char *what) {
    s->failure = OUTCOME_BAD_REPLY;
    s->retcode = NULL;
    note(s->card, "%s: %s", what, "the lengths inside the data do not add up");
    return -1;
}

static void fill_card(record *r, sam_card *c) {
    card_text *t = &c->text;
    r->values[F_NAME] = t->name;
    r->values[F_SEX] = t->sex;
    r->values[F_NATION] = t->nation;
    r->values[F_BORN] = t->born;
    r->values[F_ADDRESS] = t->address;
    r->values[F_CARDNO] = t->cardno;
    r->values[F_USERLIFEB] = t->life_begin;
    r->values[F_USERLIFEE] = t->life_end;
    r->values[F_POLICE] = t->police;
    r->values[F_CARDTYPE] = t->card_type;
    r->values[F_ENGNAME] = t->eng_name;
    r->values[F_CERTVOL] = t->cert_vol;
    r->values[F_PASSID] = t->pass_id;
    r->values[F_ISSUESTIMES] = t->issues;
    r->values[F_FPDESCRIBE] = c->fp_describe;
    r->values[F_FPDATA] = c->fp_data;
    const int names[2] = {F_FPFINGERNAME1, F_FPFINGERNAME2};
    for (int i = 0; i < 2; i++) {
        if (!c->fingers[i].present)
            continue;
        r->values[names[i]] = c->fingers[i].finger;
        r->values[names[i] + 1] = c->fingers[i].quality;
        r->values[names[i] + 2] = c->fingers[i].result;
        r->values[names[i] + 3] = c->fp_feature[i];
    }
    r->values[F_PHOTOBASE64] = c->photo;
}

/* The body of a card read after the SAM check; -1: failure in s, -2: out of memory. */
static int read_card(session *s, const reader_settings *st, bool no_photo, bool once, int wait_s) {
    sam_card *c = s->card;
    if (find_card(s, once, sam_now_ms() + (long)wait_s * 1000) != 0)
        return -1;

    bool with_fp = st->fingerprints;
    uint8_t param = with_fp ? 0x10 : 0x01;
    if (command(s, 0x30, param, "read card") != 0)
        return -1;
    if (with_fp && s->reply.sw3 == 0x21) {
        /* This SAM does not know the read with fingerprints. */
        with_fp = false;
        param = 0x01;
        if (command(s, 0x30, param, "read card") != 0)
            return -1;
    }
    if (s->reply.sw3 != 0x90)
        return status_failure(s, "read card", 0x30, param);

    card_parts parts;
    if (card_split(s->reply.data, s->reply.len, with_fp, &parts) != 0)
        return wrong_lengths(s, "read card");
    card_kind kind = card_parse_text(parts.text, &c->text);
    if (kind == CARD_UNKNOWN_TYPE) {
        s->failure = OUTCOME_WRONG_CARD;
        snprintf(c->retcode, sizeof c->retcode, "0x09");
        s->retcode = c->retcode;
        note(c, "%s '%s'", "unsupported card type mark", c->text.card_type);
        return -1;
    }
    if (parts.fp_len > 0) {
        fp_parse(parts.fp, parts.fp_len, c->fingers);
        if (!(c->fp_data = base64_encode(parts.fp, parts.fp_len)))
            return -2;
        for (int i = 0; i < 2; i++) {
            if (!c->fingers[i].present)
                continue;
            if (!(c->fp_feature[i] = base64_encode(parts.fp + (size_t)i * FP_RECORD_LEN, FP_RECORD_LEN)))
                return -2;
            snprintf(c->fp_describe + strlen(c->fp_describe),
                     sizeof c->fp_describe - strlen(c->fp_describe), "%s%s",
                     c->fp_describe[0] ? "," : "", c->fingers[i].finger);
        }
    }

    /* The parts point into the reply buffer, which the next exchange
     * overwrites: the photo is decoded at the end, so keep a copy of it. */
    uint8_t photo[CARD_PHOTO_LEN];
    size_t photo_len = parts.photo_len;
    memcpy(photo, parts.photo, photo_len);

    /* A new address is appended to the card when the holder moves; the
     * latest one is the current address. A failed exchange is only noted
     * (command does that): the card itself was read. */
    if (kind != CARD_FOREIGN && command(s, 0x30, 0x03, "read appended address") == 0) {
        if (s->reply.sw3 == 0x90 && s->reply.len > 0) {
            char latest[sizeof c->text.address];
            utf16le_to_utf8(s->reply.data, s->reply.len, latest, sizeof latest);
            if (latest[0])
                memcpy(c->text.address, latest, sizeof latest);
        } else if (s->reply.sw3 != 0x91 && s->reply.sw3 != 0x90) {
            note_status(s, "read appended address", 0x30, 0x03);
        }
    }
    set_mark(true);

    if (!no_photo) {
        char why[384];
        if (photo_len == 0)
            note(c, "%s%s", "卡内无照片", "");
        else if (!st->photo_decoder[0])
            note(c, "%s%s", "未配置照片解码插件(reader.conf的photo_decoder)，照片为空", "");
        else if (!(c->photo = photo_decode(st->photo_decoder, photo, photo_len, why, sizeof why)))
            note(c, "%s%s", why, "");
    }
    return 0;
}

/* A session for one operation filling card, or NULL when out of memory. */
static session *session_open(sam_link *l, const reader_settings *st, sam_card *card) {
    memset(card, 0, sizeof *card);
    session *s = calloc(1, sizeof *s);
    if (s) {
        s->link = l;
        s->timeout_ms = st->timeout_ms;
        s->card = card;
    }
    return s;
}

int sam_read_card(sam_link *l, const reader_settings *st, bool no_photo, bool once, int wait_s,
                  record *r, sam_card *card) {
    session *s = session_open(l, st, card);
    if (!s)
        return -1;
    int rc = check_sam(s);
    if (rc == 0)
        rc = read_card(s, st, no_photo, once, wait_s);
    if (rc == -2) {
        free(s);
        return -1;
    }
    if (rc == 0) {
        record_set_outcome(r, OUTCOME_OK, card->errmsg[0] ? card->errmsg : NULL);
        fill_card(r, card);
    } else {
        finish(s, r);
    }
    free(s);
    return 0;
}

int sam_read_id(sam_link *l, const reader_settings *st, record *r, sam_card *card) {
    session *s = session_open(l, st, card);
    if (!s)
        return -1;
    if (check_sam(s) == 0 && command(s, 0x12, 0xFF, "SAM id") == 0) {
        if (s->reply.sw3 == 0x90 && s->reply.len > 0) {
            sam_id_format(s->reply.data, s->reply.len, card->sam_id, sizeof card->sam_id);
            record_set_outcome(r, OUTCOME_OK, NULL);
            r->values[F_RETMSG] = card->sam_id;
            free(s);
            return 0;
        }
        if (s->reply.sw3 == 0x90) /* nothing in it */
            s->reply.sw3 = 0x91;
        status_failure(s, "SAM id", 0x12, 0xFF);
    }
    finish(s, r);
    free(s);
    return 0;
}

void sam_card_free(sam_card *card) {
    free(card->fp_data);
    free(card->fp_feature[0]);
    free(card->fp_feature[1]);
    free(card->photo);
    card->fp_data = card->fp_feature[0] = card->fp_feature[1] = card->photo = NULL;
}
