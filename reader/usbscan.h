/* Finding a card reader on the USB bus with libusb.
 *
 * A device is a reader when its vendor:product pair is listed in the file
 * readers.list beside the executable, or when the device or one of its
 * interfaces has the smart-card class (0x0B, CCID). This build carries no
 * device protocol, so a reader that is found is reported as unsupported (or
 * as not accessible when opening it is refused). */
#ifndef CORVELLE_READER_USBSCAN_H
#define CORVELLE_READER_USBSCAN_H

#include <stddef.h>

#include "reply.h"

/* Returns the outcome; detail (errmsg) receives a short description of the
 * device or of the libusb error. */
enum outcome usb_find_reader(char *detail, size_t detail_len);

#endif
