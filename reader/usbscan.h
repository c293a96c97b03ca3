/* Finding a card reader on the USB bus with libusb.
 *
 * A device is a reader when its vendor:product pair is listed in the file
 * readers.list beside the executable, or when the device or one of its
 * interfaces has the smart-card class (0x0B, CCID). A reader whose interface
 * has the SAM's four bulk endpoints (usbsam.h) is opened and driven over
 * them; any other reader found is reported as unsupported (or as not
 * accessible when opening it is refused). */
#ifndef CORVELLE_READER_USBSCAN_H
#define CORVELLE_READER_USBSCAN_H

#include <stddef.h>

#include "frame.h"
#include "reply.h"

#ifdef __cplusplus
extern "C" {
#endif

struct libusb_interface_descriptor;

/* The directory of the running executable with a trailing '/', or "" when it
 * cannot be told (paths are then relative to the working directory). */
void tool_dir(char *out, size_t len);

/* The vendor:product pairs of readers.list beside the executable; returns
 * how many were stored (at most max). */
size_t readers_list_ids(unsigned (*ids)[2], size_t max);

/* True when the interface setting has bulk endpoints out 0x02 and 0x06 and
 * in 0x81 and 0x85. */
int usb_has_sam_endpoints(const struct libusb_interface_descriptor *alt);

/* Appends to detail what an administrator does about a reader the tool may
 * not open: the line for /etc/opt/corvellewebapi/readers.list (unless
 * `listed`) and the udevadm command that applies the udev rule. */
void access_advice(char *detail, size_t len, unsigned vendor, unsigned product, int listed);

/* Finds a reader and opens it over its bulk endpoints. On OUTCOME_OK *link is
 * open and *ctx must be passed to usb_done() after the link is closed.
 * Otherwise the outcome says why (no reader, unsupported, access denied,
 * in use, USB failure) and detail describes it. */
enum outcome usb_connect(sam_link **link, void **ctx, char *detail, size_t detail_len);
void usb_done(void *ctx);

#ifdef __cplusplus
}
#endif

#endif
