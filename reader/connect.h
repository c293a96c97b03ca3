/* Opening the reader the settings point at: a serial port by its path, the
 * USB bulk endpoints ("usb"), or, for "auto", the first USB-serial port of a
 * reader listed in readers.list and otherwise a reader on the USB bus. */
#ifndef CORVELLE_READER_CONNECT_H
#define CORVELLE_READER_CONNECT_H

#include <stddef.h>

#include "frame.h"
#include "reply.h"
#include "settings.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How long a run waits for another run (or program) to let go of a port. */
enum { PORT_LOCK_WAIT_MS = 5000 };

typedef struct {
    sam_link *link;
    void *usb_ctx;
} reader_conn;

/* OUTCOME_OK with c->link open, or the outcome with detail. */
enum outcome reader_connect(const reader_settings *s, reader_conn *c, char *detail,
                            size_t detail_len);
void reader_disconnect(reader_conn *c);

#ifdef __cplusplus
}
#endif

#endif
