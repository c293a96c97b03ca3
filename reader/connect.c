#include "connect.h"

#include <string.h>

#include "serial.h"
#include "usbscan.h"

static enum outcome open_serial(const char *path, const reader_settings *s, reader_conn *c,
                                char *detail, size_t detail_len) {
    switch (serial_open(path, s->baud, PORT_LOCK_WAIT_MS, &c->link, detail, detail_len)) {
    case SERIAL_OK:
        detail[0] = '\0';
        return OUTCOME_OK;
    case SERIAL_MISSING: return OUTCOME_NO_READER;
    case SERIAL_DENIED: return OUTCOME_READER_ACCESS_DENIED;
    case SERIAL_BUSY: return OUTCOME_READER_IN_USE;
    case SERIAL_STOPPED: return OUTCOME_READER_IN_USE; /* never reported: the tool exits */
    case SERIAL_ERROR: break;
    }
    return OUTCOME_SETTINGS; /* the path names something that is not a usable port */
}

enum outcome reader_connect(const reader_settings *s, reader_conn *c, char *detail,
                            size_t detail_len) {
    memset(c, 0, sizeof *c);
    detail[0] = '\0';
    if (strcmp(s->port, "usb") == 0)
        return usb_connect(&c->link, &c->usb_ctx, detail, detail_len);
    if (strcmp(s->port, "auto") != 0)
        return open_serial(s->port, s, c, detail, detail_len);
    static unsigned ids[256][2];
    size_t n = readers_list_ids(ids, 256);
    char path[64];
    if (n > 0 && serial_find_port("/sys", (const unsigned (*)[2])ids, n, path, sizeof path))
        return open_serial(path, s, c, detail, detail_len);
    return usb_connect(&c->link, &c->usb_ctx, detail, detail_len);
}

void reader_disconnect(reader_conn *c) {
    if (c->link)
        c->link->close(c->link);
    usb_done(c->usb_ctx);
    c->link = NULL;
    c->usb_ctx = NULL;
}
