#include "samread.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base64.h"
#include "photo.h"
#include "readmark.h"
#include "stop.h"

/* How often -t asks the reader whether a card is there, and how often it
 * reads the card lying there again to see whether it is still the one read
 * last (-o). */
enum { POLL_INTERVAL_MS = 50, RECHECK_INTERVAL_MS = 1000, ADDRESS_MAX = 70 };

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
    bool misfit;         /* a reply did not fit its command */
    bool framing;        /* the last exchange failed on a broken frame */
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
    char name[64];
    snprintf(name, sizeof name, "%s (%02X %02X)", what, cmd, param);
    s->retcode = NULL;
    s->framing = false;
    if (ex == EX_OK) {
        if (sam_reply_fits(cmd, param, &s->reply))
            return 0;
        char st[96];
        snprintf(st, sizeof st, "the reply does not fit the command (SW %02X %02X %02X, %zu bytes)",
                 s->reply.sw1, s->reply.sw2, s->reply.sw3, s->reply.len);
        s->failure = OUTCOME_BAD_REPLY;
        s->misfit = true;
        note(s->card, "%s: %s", name, st);
        return -1;
    }
    switch (ex) {
    case EX_STOPPED:
        s->failure = OUTCOME_STOPPED;
        break;
    case EX_GONE:
        s->failure = OUTCOME_NO_READER;
        note(s->card, "%s: %s", name, s->link->detail);
        break;
    case EX_TIMEOUT:
    case EX_IO:
        s->failure = OUTCOME_NO_ANSWER;
        note(s->card, "%s: %s", name, s->link->detail);
        break;
    default:
        s->failure = OUTCOME_BAD_REPLY;
        s->framing = true;
        if (why == FRAME_SHORT || (why == FRAME_BAD_PREAMBLE && s->link->detail[0])) {
            char both[320];
            snprintf(both, sizeof both, "%s (%s)", frame_result_name(why), s->link->detail);
            note(s->card, "%s: %s", name, why == FRAME_SHORT ? s->link->detail : both);
        } else {
            note(s->card, "%s: %s", name, frame_result_name(why));
        }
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

bool sam_reply_fits(uint8_t cmd, uint8_t param, const sam_reply *r) {
    uint8_t success = cmd == 0x20 && param == 0x01 ? 0x9F : 0x90;
    if (r->sw3 != success)
        return r->sw3 != 0x90 && r->sw3 != 0x9F && r->len == 0;
    switch (cmd << 8 | param) {
    case 0x10FF: /* reset */
    case 0x11FF: /* status */
        return r->len == 0;
    case 0x12FF: /* management information: the SAM id */
        return r->len == 16;
    case 0x2001: /* find card: a SAM may add four zero bytes */
        return r->len == 0 || r->len == 4;
    case 0x2002: /* select card: a SAM may add eight zero bytes */
        return r->len == 0 || r->len == 8;
    case 0x3001:
    case 0x3010: /* fixed information; card_split checks its lengths */
        return r->len > 0;
    case 0x3003: /* the appended address: UTF-16, at most 70 bytes, or none */
        return r->len <= ADDRESS_MAX && r->len % 2 == 0;
    default:
        return true;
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

/* Reads the fixed information of the selected card into the session's
 * card. Returns 0, -1 with the failure in s, or -2 when out of memory. */
static int read_fixed(session *s, const reader_settings *st, card_kind *kind, size_t *photo_len) {
    sam_card *c = s->card;
    /* An earlier read of this run (-o looking again) is dropped. */
    free(c->fp_data);
    free(c->fp_feature[0]);
    free(c->fp_feature[1]);
    c->fp_data = c->fp_feature[0] = c->fp_feature[1] = NULL;
    memset(c->fingers, 0, sizeof c->fingers);
    c->fp_describe[0] = '\0';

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
    *kind = card_parse_text(parts.text, &c->text);
    if (*kind == CARD_UNKNOWN_TYPE) {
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
     * overwrites: keep the photo. */
    *photo_len = parts.photo_len;
    memcpy(c->photo_raw, parts.photo, parts.photo_len);
    return 0;
}

/* Whether a failed step of finding, selecting or reading the card may just
 * mean that the card is being put on: the SAM lost it (81), could not read
 * it (41), or a frame came broken. */
static bool card_moving(const session *s) {
    return s->failure == OUTCOME_CARD_ALREADY_READ || s->failure == OUTCOME_READ_FAILED ||
           (s->failure == OUTCOME_BAD_REPLY && s->framing);
}

/* One attempt: find, select and read the card. Returns 0 with the card, 1
 * when there is nothing to read yet (*waiting says why), -1 with the
 * failure in s, or -2 when out of memory. */
static int attempt(session *s, const reader_settings *st, bool once, long *recheck_at,
                   card_kind *kind, size_t *photo_len, enum outcome *waiting) {
    if (command(s, 0x20, 0x01, "find card") != 0)
        return -1;
    if (s->reply.sw3 == 0x80) {
        readmark_clear(); /* the reader is empty: the card was taken off */
        *recheck_at = 0;
        *waiting = OUTCOME_NO_CARD;
        return 1;
    }
    if (s->reply.sw3 != 0x9F)
        return status_failure(s, "find card", 0x20, 0x01);
    *waiting = OUTCOME_CARD_ALREADY_READ;
    if (once && readmark_exists() && sam_now_ms() < *recheck_at)
        return 1;
    if (command(s, 0x20, 0x02, "select card") != 0)
        return -1;
    if (s->reply.sw3 != 0x90)
        return status_failure(s, "select card", 0x20, 0x02);
    int rc = read_fixed(s, st, kind, photo_len);
    if (rc != 0)
        return rc;
    if (!(once && readmark_matches(s->card->text.cardno)))
        return 0;
    *recheck_at = sam_now_ms() + RECHECK_INTERVAL_MS;
    return 1;
}

/* Finds a card, polling until the deadline, and reads it. With `once` a
 * card that the mark names is not taken: the reader is asked again until
 * it is empty, another card lies there, or the time is up (the card lying
 * there is read again at most once a second to tell). While time is left,
 * a card that seems to be moving (card_moving) is tried again; only the
 * outcome of the last attempt is reported. Returns 0, -1 with the failure
 * in s, or -2 when out of memory. */
static int find_and_read(session *s, const reader_settings *st, bool once, long deadline,
                         card_kind *kind, size_t *photo_len) {
    long recheck_at = 0;
    for (;;) {
        s->card->errmsg[0] = '\0'; /* what an earlier attempt noted is history */
        enum outcome waiting = OUTCOME_NO_CARD;
        int rc = attempt(s, st, once, &recheck_at, kind, photo_len, &waiting);
        if (rc == 0 || rc == -2)
            return rc;
        long left = deadline - sam_now_ms();
        if (rc == -1 && (!card_moving(s) || left <= 0))
            return -1;
        if (left <= 0) {
            s->failure = waiting;
            s->retcode = NULL;
            if (waiting == OUTCOME_NO_CARD)
                note_status(s, "find card", 0x20, 0x01);
            else
                note(s->card, "%s%s", "read once: this card was read last and has not been "
                                      "taken off the reader since", "");
            return -1;
        }
        if (stop_sleep_ms(left < POLL_INTERVAL_MS ? left : POLL_INTERVAL_MS) != 0) {
            s->failure = OUTCOME_STOPPED;
            return -1;
        }
    }
}

/* The body of a card read after the SAM check; -1: failure in s, -2: out of memory. */
static int read_card(session *s, const reader_settings *st, bool no_photo, bool once, int wait_s) {
    sam_card *c = s->card;
    card_kind kind;
    size_t photo_len = 0;
    int rc = find_and_read(s, st, once, sam_now_ms() + (long)wait_s * 1000, &kind, &photo_len);
    if (rc != 0)
        return rc;

    /* A new address is appended to the card when the holder moves; the
     * latest one is the current address. A failed exchange is only noted
     * (command does that): the card itself was read. A reply that does not
     * fit the request means the conversation is out of step: nothing read
     * in it can be trusted. */
    if (kind != CARD_FOREIGN) {
        if (command(s, 0x30, 0x03, "read appended address") == 0) {
            if (s->reply.sw3 == 0x90 && s->reply.len > 0) {
                char latest[sizeof c->text.address];
                utf16le_to_utf8(s->reply.data, s->reply.len, latest, sizeof latest);
                if (latest[0])
                    memcpy(c->text.address, latest, sizeof latest);
            } else if (s->reply.sw3 != 0x91 && s->reply.sw3 != 0x90) {
                note_status(s, "read appended address", 0x30, 0x03);
            }
        } else if (s->failure == OUTCOME_STOPPED || s->misfit) {
            return -1;
        }
    }
    readmark_pending(c->text.cardno);

    if (!no_photo) {
        if (photo_len == 0)
            note(c, "%s%s", "卡内无照片", "");
        else if (!st->photo_decoder[0])
            note(c, "%s%s", "未配置照片解码插件(reader.conf的photo_decoder)，照片为空", "");
        else
            c->photo_pending = true;
    }
    return 0;
}

void sam_decode_photo(const reader_settings *st, record *r, sam_card *card) {
    if (!card->photo_pending)
        return;
    card->photo_pending = false;
    char why[384];
    if (!(card->photo = photo_decode(st->photo_decoder, card->photo_raw, CARD_PHOTO_LEN, why,
                                     sizeof why)))
        note(card, "%s%s", why, "");
    r->values[F_PHOTOBASE64] = card->photo;
    r->values[F_ERRMSG] = card->errmsg[0] ? card->errmsg : NULL;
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
        if (s->reply.sw3 == 0x90) { /* 16 bytes: sam_reply_fits checked that */
            sam_id_format(s->reply.data, s->reply.len, card->sam_id, sizeof card->sam_id);
            record_set_outcome(r, OUTCOME_OK, NULL);
            r->values[F_RETMSG] = card->sam_id;
            free(s);
            return 0;
        }
        status_failure(s, "SAM id", 0x12, 0xFF);
    }
    finish(s, r);
    free(s);
    return 0;
}

int sam_wait_removed(sam_link *l, const reader_settings *st, int wait_s, record *r,
                     sam_card *card) {
    session *s = session_open(l, st, card);
    if (!s)
        return -1;
    if (check_sam(s) != 0) {
        finish(s, r);
        free(s);
        return 0;
    }
    long deadline = sam_now_ms() + (long)wait_s * 1000;
    for (bool first = true;; first = false) {
        if (command(s, 0x20, 0x01, "find card") != 0)
            break;
        if (s->reply.sw3 == 0x80) {
            readmark_clear(); /* the card was taken off: it counts as unread */
            if (first) {
                s->failure = OUTCOME_NO_CARD;
                break;
            }
            record_set_outcome(r, OUTCOME_OK, NULL);
            r->values[F_RETMSG] = REMOVED_RETMSG;
            free(s);
            return 0;
        }
        if (s->reply.sw3 != 0x9F) {
            status_failure(s, "find card", 0x20, 0x01);
            break;
        }
        long left = deadline - sam_now_ms();
        if (left <= 0) {
            s->failure = OUTCOME_CARD_ALREADY_READ;
            s->retcode = NULL;
            break;
        }
        if (stop_sleep_ms(left < POLL_INTERVAL_MS ? left : POLL_INTERVAL_MS) != 0) {
            s->failure = OUTCOME_STOPPED;
            break;
        }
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
