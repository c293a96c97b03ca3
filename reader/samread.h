/* Reading the card and the SAM id over a frame link (frame.h), and the
 * mapping of the SAM's statuses (SW3) to the tool's codes.
 *
 * A run first asks for the SAM's status (11 FF); a SAM that does not answer
 * 90 is reset (10 FF) and asked once more. A card read then finds the card
 * (20 01, polling until the -t wait ends), selects it (20 02), reads the
 * fixed information with fingerprints (30 10; a SAM that rejects that
 * command is asked for 30 01) and the latest appended address (30 03). */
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
    char retcode[8];
    char errmsg[640];
    char sam_id[64];
} sam_card;

/* Fills r with the card (31 members) or the outcome; returns -1 only when
 * out of memory. `once`: a card read already and still on the reader (the
 * file card.read in $RUNTIME_DIRECTORY when set, else in the working
 * directory) is not read again. */
int sam_read_card(sam_link *l, const reader_settings *s, bool no_photo, bool once, int wait_s,
                  record *r, sam_card *card);

/* Fills r with the SAM id in retmsg, or the outcome; returns -1 only when
 * out of memory. */
int sam_read_id(sam_link *l, const reader_settings *s, record *r, sam_card *card);

void sam_card_free(sam_card *card);

#ifdef __cplusplus
}
#endif

#endif
