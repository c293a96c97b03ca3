/* Reading the card and the SAM id over a frame link (frame.h), and the
 * mapping of the SAM's statuses (SW3) to the tool's codes.
 *
 * A run first asks for the SAM's status (11 FF); a SAM that does not answer
 * 90 is reset (10 FF) and asked once more. A card read then finds the card
 * (20 01, polling every 50 ms until the -t wait ends), selects it (20 02),
 * reads the fixed information with fingerprints (30 10; a SAM that rejects
 * that command is asked for 30 01) and the latest appended address (30 03).
 * Every reply is checked against the command it answers (sam_reply_fits);
 * one that does not fit is a bad reply. The photo is decoded afterwards,
 * once the reader is released (sam_decode_photo). */
#ifndef CORVELLE_READER_SAMREAD_H
#define CORVELLE_READER_SAMREAD_H

#include <stdbool.h>
#include <stdint.h>

#include "cardinfo.h"
#include "frame.h"
#include "reply.h"
#include "settings.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The outcome for a SAM status that ends an operation; *retcode receives
 * "0x" and the status in hex for the listed statuses, the outcome's own
 * retcode otherwise. */
enum outcome sam_status_outcome(uint8_t sw3, const char **retcode);

/* What a card read leaves behind; the record points into it. */
typedef struct {
    card_text text;
    fp_finger fingers[2];
    char fp_describe[160];
    char *fp_data, *fp_feature[2], *photo; /* malloc'ed Base64 */
    uint8_t photo_raw[CARD_PHOTO_LEN];     /* the card's photo, to be decoded */
    bool photo_pending;                    /* sam_decode_photo has work to do */
    char retcode[8];
    char errmsg[640];
    char sam_id[64];
} sam_card;

/* True when a reply with this status and data fits the command: each
 * command has one success status (9F for find card, 90 for the others)
 * with the data sizes it may carry; any other status comes without data. */
bool sam_reply_fits(uint8_t cmd, uint8_t param, const sam_reply *r);

/* Fills r with the card (31 members) or the outcome; returns -1 only when
 * out of memory. `once`: the card read last, still on the reader (the mark
 * of readmark.h names it), is answered "already read"; another card is read.
 * A request to stop (stop.h) ends the read with OUTCOME_STOPPED. The photo
 * is left for sam_decode_photo. */
int sam_read_card(sam_link *l, const reader_settings *s, bool no_photo, bool once, int wait_s,
                  record *r, sam_card *card);

/* Fills r with the SAM id in retmsg, or the outcome; returns -1 only when
 * out of memory. */
int sam_read_id(sam_link *l, const reader_settings *s, record *r, sam_card *card);

/* Waits up to wait_s seconds for the card to be taken off the reader,
 * asking "find card" every 50 ms: code 0 (retmsg REMOVED_RETMSG) once the
 * reader is found empty, -3 when the card is still there at the end, -2 at
 * once when no card lies there to begin with. Returns -1 only when out of
 * memory. */
int sam_wait_removed(sam_link *l, const reader_settings *s, int wait_s, record *r,
                     sam_card *card);

/* Decodes the photo of a card read (with the plug-in of the settings, in a
 * child process: photo.h) and puts it, or the reason it is missing, into r.
 * Call it after the reader was released. */
void sam_decode_photo(const reader_settings *s, record *r, sam_card *card);

void sam_card_free(sam_card *card);

#ifdef __cplusplus
}
#endif

#endif
