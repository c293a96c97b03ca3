/* The simulated reader and its knobs.
 *
 * The simulator is on when the environment variable CORVELLE_READER_SIM is
 * set to anything but "" or "0", or, when that variable is unset, when a file
 * named "simulate" exists in the working directory. It serves one sample card
 * of a fictitious person; the file "card.absent" in the working directory
 * (no card on the reader) and the read-once mark of readmark.h (the card on
 * the reader was read already) stand for the card's state.
 *
 * Knobs for tests are read on every run from simulator.conf in the working
 * directory (key=value lines) and from CORVELLE_SIM_* environment variables,
 * which win. README.md describes each. */
#ifndef CORVELLE_READER_SIM_H
#define CORVELLE_READER_SIM_H

#include <stdbool.h>
#include <stddef.h>

#include "reply.h"

typedef struct {
    long delay_ms;     /* -1: none */
    int exit_status;   /* -1: none */
    bool has_output;   /* output replaces what the command would print */
    char *output;
    size_t output_len;
    char *stderr_text; /* NULL: none */
    char *args_file;   /* NULL: none */
} sim_knobs;

typedef struct {
    char *photo; /* Base64 text, malloc'ed */
    char cardno[19];
} sim_card;

bool sim_enabled(void);

/* Returns 0, or -1 with a message in err. */
int sim_load_knobs(sim_knobs *k, char *err, size_t errlen);
void sim_knobs_free(sim_knobs *k);

/* Appends the argument words as one JSON array line to the knob's file. */
int sim_record_args(const sim_knobs *k, int argc, char **argv, char *err, size_t errlen);

void sleep_ms(long ms);

/* Reads the sample card into r (pointing into card), waiting up to wait_s
 * seconds (0: no wait) for a card. Returns -1 when out of memory. */
int sim_read_card(bool no_photo, bool once, int wait_s, record *r, sim_card *card);
void sim_card_free(sim_card *card);

/* Waits up to wait_s seconds for the card to be taken off (card.absent
 * appears): code 0 when it goes, -3 when it is still there at the end, -2 at
 * once when no card is on the reader. */
void sim_wait_removed(int wait_s, record *r);

/* The sample reader's security module id. */
const char *sim_sam_id(void);

#endif
