/* An emulated SAM of our own for tests: it answers the reader's frame
 * protocol with fictitious cards (made-up people, a made-up photo blob) and
 * can be told to misbehave. The same core sits behind a pseudo-terminal
 * (sam_emulator.c) and behind the fake USB transfer layer of the unit tests.
 *
 * Requests are fed in as bytes; each complete request yields one reply (or a
 * deliberately broken one, or none). The core has its own frame code so that
 * a fault in the tool's cannot hide itself. */
#ifndef CORVELLE_TESTS_SAM_EMU_H
#define CORVELLE_TESTS_SAM_EMU_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { EMU_MAX_OVERRIDES = 8, EMU_BUF = 8192 };

typedef enum {
    EMU_CARD_RESIDENT,
    EMU_CARD_FOREIGN,
    EMU_CARD_HKMT,
    EMU_CARD_UNKNOWN_TYPE,
    EMU_CARD_NONE,
} emu_card;

typedef enum {
    EMU_FAULT_NONE,
    EMU_FAULT_BAD_CHECK,    /* the check byte is flipped */
    EMU_FAULT_SHORT,        /* only the first half of the frame is sent */
    EMU_FAULT_SILENT,       /* nothing is sent */
    EMU_FAULT_LEN_BIG,      /* the length field claims 10 bytes more than follow */
    EMU_FAULT_LEN_SMALL,    /* the length field claims 2 bytes fewer */
    EMU_FAULT_LEN_TINY,     /* the length field is 1 */
    EMU_FAULT_BAD_PREAMBLE, /* the preamble's last byte is wrong */
    EMU_FAULT_INNER_LEN,    /* the card data's own text length is off by one */
} emu_fault;

typedef struct {
    emu_card card;
    int card_after_finds;  /* the first N "find card" requests see no card */
    int remove_after;      /* the card goes away after: 0 never, 1 find, 2 select */
    bool fingerprints;     /* the card carries two fingerprint records */
    bool no_fp_command;    /* 30 10 is answered as an unknown command */
    bool appended_address; /* the card carries an appended address */
    bool needs_reset;      /* 11 FF answers 60 until a reset (10 FF) */
    emu_fault fault;
    uint16_t fault_cmd;    /* command and parameter whose reply is broken; 0: every reply */
    struct {
        uint16_t cmd;
        uint8_t sw3;
        uint16_t len;                   /* bytes of filler data with the status */
    } overrides[EMU_MAX_OVERRIDES]; /* these commands answer only this status */
    int override_count;
    uint8_t noise[16];     /* bytes sent before a reply (a bridge's stray bytes) */
    size_t noise_len;
    uint16_t noise_cmd;    /* before the reply to this command; 0: every reply */
    uint16_t stale_cmd;    /* the reply before this one is sent again first */
    uint16_t hangup_cmd;   /* this request hangs the line up instead of a reply */
    char card_file[256];   /* when set, the card is there only while this file exists */
    struct {
        uint16_t cmd;
        uint8_t sw3;      /* 0: a broken frame (bad check byte) instead */
    } once[EMU_MAX_OVERRIDES]; /* the first such request gets this answer only */
    int once_count;
    int delay_ms;          /* the SAM thinks this long before a reply (pty only) */
    uint16_t delay_cmd;    /* before the reply to this command; 0: every reply */
} emu_config;

typedef struct {
    emu_config cfg;
    int finds;
    bool removed;
    bool reset_seen;
    uint8_t rx[EMU_BUF];
    size_t rx_len;
    uint8_t last[EMU_BUF]; /* the last reply sent, for stale_cmd */
    size_t last_len;
    bool hang_up;          /* hangup_cmd came: the transport hangs up */
    uint16_t last_cmd;     /* the command of the request answered last */
    bool once_done[EMU_MAX_OVERRIDES];
    FILE *log; /* one line per request handled ("CCPP"), or NULL */
} sam_emu;

void emu_init(sam_emu *e, const emu_config *cfg);

/* Parses "--key[=value]" words (see sam_emulator.c); returns 0 or -1. */
int emu_parse_option(emu_config *cfg, const char *word);

void emu_feed(sam_emu *e, const uint8_t *p, size_t n);

/* Handles the next complete request: returns 1 with the reply's bytes in out
 * (*len may be 0 for a silent fault), or 0 when no complete request is in.
 * After hangup_cmd, e->hang_up is set and nothing is answered. */
int emu_next_reply(sam_emu *e, uint8_t *out, size_t cap, size_t *len);

/* The fictitious data, for tests that compare. */
extern const uint8_t emu_photo_head[8];
void emu_photo(uint8_t out[1024]);

#ifdef __cplusplus
}
#endif

#endif
