/* The serial transport: a SAM behind a USB-serial bridge (/dev/ttyUSB*,
 * /dev/ttyACM*) or any other tty.
 *
 * The port is opened close-on-exec and without becoming the controlling
 * terminal, locked with an exclusive flock() so that two runs never
 * interleave frames (a run waits up to lock_wait_ms for another to finish),
 * set raw 8N1 at the given speed without flow control, and its queues are
 * flushed so that a late reply to an earlier run is never taken for ours.
 * A request goes out in one write. A port that hangs up (the reader was
 * unplugged) ends the exchange at once with LINK_GONE. */
#ifndef CORVELLE_READER_SERIAL_H
#define CORVELLE_READER_SERIAL_H

#include <stddef.h>

#include "frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    SERIAL_OK,
    SERIAL_MISSING, /* no such device */
    SERIAL_DENIED,  /* permission denied */
    SERIAL_BUSY,    /* another program holds the lock */
    SERIAL_ERROR,   /* not a tty, or setting it up failed */
    SERIAL_STOPPED, /* asked to stop while waiting for the lock */
} serial_result;

/* Speeds accepted in the settings file. */
int serial_speed_supported(long baud);

/* On success *out is a link that the caller closes with (*out)->close. */
serial_result serial_open(const char *path, long baud, int lock_wait_ms, sam_link **out,
                          char *detail, size_t detail_len);

/* The link over an open, set-up descriptor (which it closes); NULL when out
 * of memory. serial_open() uses it; tests give it other descriptors. */
sam_link *serial_link_from_fd(int fd, const char *name);

/* The vendor and product ids of the USB device behind the serial port at
 * path (links followed), from sysfs below sysfs_root; 0, or -1 when the port
 * belongs to no USB device. */
int serial_usb_id(const char *sysfs_root, const char *path, unsigned *vendor, unsigned *product);

/* Looks through sysfs_root/class/tty for ttyUSB* and ttyACM* ports whose USB
 * device has one of the n vendor:product pairs; writes "/dev/NAME" of the
 * first (in name order) into path and returns 1, or returns 0. */
int serial_find_port(const char *sysfs_root, const unsigned (*ids)[2], size_t n, char *path,
                     size_t path_len);

#ifdef __cplusplus
}
#endif

#endif
