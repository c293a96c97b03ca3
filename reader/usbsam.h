/* The USB transport: a SAM reached directly over four bulk endpoints, out
 * 0x02 (request head: preamble and length) and 0x06 (command, parameter,
 * data, check), in 0x81 (reply head) and 0x85 (status, data, check).
 *
 * Every libusb call goes through a table of operations, so that tests can put
 * a fake transfer layer underneath. Opening claims the interface (detaching a
 * kernel driver first when one is bound) and then reads the in endpoints
 * empty, so that a late reply of an earlier run is not taken for ours; every
 * way out, a failed open and a request to stop included, releases what was
 * taken: the interface, the kernel driver (attached again) and the handle.
 * Transfers wait in slices of 100 ms and give up when the tool is asked to
 * stop; a device that went away ends the exchange with LINK_GONE. */
#ifndef CORVELLE_READER_USBSAM_H
#define CORVELLE_READER_USBSAM_H

#include <stddef.h>

#include "frame.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    USB_EP_HEAD_OUT = 0x02,
    USB_EP_BODY_OUT = 0x06,
    USB_EP_HEAD_IN = 0x81,
    USB_EP_BODY_IN = 0x85,
};

/* The libusb calls the transport makes; results are libusb error numbers. */
typedef struct {
    int (*open)(void *device, void **handle);
    int (*kernel_driver_active)(void *handle, int iface);
    int (*detach_kernel_driver)(void *handle, int iface);
    int (*attach_kernel_driver)(void *handle, int iface);
    int (*claim_interface)(void *handle, int iface);
    int (*release_interface)(void *handle, int iface);
    void (*close)(void *handle);
    int (*bulk_transfer)(void *handle, unsigned char endpoint, unsigned char *data, int length,
                         int *transferred, unsigned timeout_ms);
} usb_ops;

/* The real thing: libusb_open(libusb_device *), ... */
extern const usb_ops usb_libusb_ops;

/* Opens device and claims interface iface. Returns 0 with *out set, or a
 * libusb error number (LIBUSB_ERROR_ACCESS: not permitted) with a
 * description in detail and nothing left open or claimed. */
int usb_sam_open(const usb_ops *ops, void *device, int iface, sam_link **out, char *detail,
                 size_t detail_len);

#ifdef __cplusplus
}
#endif

#endif
