#include "connect.h"

#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "serial.h"
#include "usbscan.h"

static enum outcome open_serial(const char *path, const reader_settings *s, reader_conn *c,
                                char *detail, size_t detail_len) {
    switch (serial_open(path, s->baud, PORT_LOCK_WAIT_MS, &c->link, detail, detail_len)) {
    case SERIAL_OK:
        detail[0] = '\0';
        return OUTCOME_OK;
    case SERIAL_MISSING: return OUTCOME_NO_READER;
    case SERIAL_DENIED: {
        unsigned v, p, ids[256][2];
        if (serial_usb_id("/sys", path, &v, &p) == 0) {
            size_t n = readers_list_ids(ids, 256);
            int listed = 0;
            for (size_t i = 0; i < n; i++)
                listed |= ids[i][0] == v && ids[i][1] == p;
            access_advice(detail, detail_len, v, p, listed);
        }
        return OUTCOME_READER_ACCESS_DENIED;
    }
    case SERIAL_BUSY: return OUTCOME_READER_IN_USE;
    case SERIAL_STOPPED: return OUTCOME_READER_IN_USE; /* never reported: the tool exits */
    case SERIAL_ERROR: break;
    }
    return OUTCOME_SETTINGS; /* the path names something that is not a usable port */
}

/* Where libusb opens USB devices; a container may have none. */
static const char usb_dev_dir[] = "/dev/bus/usb";

enum outcome reader_connect(const reader_settings *s, reader_conn *c, char *detail,
                            size_t detail_len) {
    memset(c, 0, sizeof *c);
    detail[0] = '\0';
    bool usb_access = access(usb_dev_dir, F_OK) == 0;
    if (strcmp(s->port, "usb") == 0) {
        if (!usb_access) {
            snprintf(detail, detail_len, "%s: %s: this host gives no access to USB devices",
                     usb_dev_dir, strerror(errno));
            return OUTCOME_USB_FAILED;
        }
        return usb_connect(&c->link, &c->usb_ctx, detail, detail_len);
    }
    if (strcmp(s->port, "auto") != 0)
        return open_serial(s->port, s, c, detail, detail_len);
    static unsigned ids[256][2];
    size_t n = readers_list_ids(ids, 256);
    char path[64];
    if (n > 0 && serial_find_port("/sys", (const unsigned (*)[2])ids, n, path, sizeof path))
        return open_serial(path, s, c, detail, detail_len);
    if (!usb_access) {
        /* Nothing on a bus that cannot be seen: no reader, and why. */
        snprintf(detail, detail_len,
                 "no serial port of a reader listed in readers.list, and %s is missing: "
                 "this host gives no access to USB devices",
                 usb_dev_dir);
        return OUTCOME_NO_READER;
    }
    enum outcome o = usb_connect(&c->link, &c->usb_ctx, detail, detail_len);
    if (o == OUTCOME_NO_READER) {
        char bus[256];
        snprintf(bus, sizeof bus, "%s", detail);
        snprintf(detail, detail_len, "no serial port of a reader listed in readers.list; %s", bus);
    }
    return o;
}

void reader_disconnect(reader_conn *c) {
    if (c->link)
        c->link->close(c->link);
    usb_done(c->usb_ctx);
    c->link = NULL;
    c->usb_ctx = NULL;
}
