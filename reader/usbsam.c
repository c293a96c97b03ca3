#include "usbsam.h"

#include <libusb.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>

#include "stop.h"

typedef struct {
    sam_link base; /* first: a sam_link* is a usb_link* */
    const usb_ops *ops;
    void *handle;
    int iface;
    bool reattach;
} usb_link;

static int real_open(void *device, void **handle) {
    libusb_device_handle *h = NULL;
    int rc = libusb_open((libusb_device *)device, &h);
    *handle = h;
    return rc;
}
static int real_kernel_driver_active(void *h, int i) {
    return libusb_kernel_driver_active((libusb_device_handle *)h, i);
}
static int real_detach(void *h, int i) {
    return libusb_detach_kernel_driver((libusb_device_handle *)h, i);
}
static int real_attach(void *h, int i) {
    return libusb_attach_kernel_driver((libusb_device_handle *)h, i);
}
static int real_claim(void *h, int i) { return libusb_claim_interface((libusb_device_handle *)h, i); }
static int real_release(void *h, int i) {
    return libusb_release_interface((libusb_device_handle *)h, i);
}
static void real_close(void *h) { libusb_close((libusb_device_handle *)h); }
static int real_bulk(void *h, unsigned char ep, unsigned char *data, int len, int *done,
                     unsigned timeout) {
    return libusb_bulk_transfer((libusb_device_handle *)h, ep, data, len, done, timeout);
}

const usb_ops usb_libusb_ops = {
    real_open, real_kernel_driver_active, real_detach, real_attach,
    real_claim, real_release, real_close, real_bulk,
};

/* A transfer waits in slices of at most this long, so that a request to
 * stop is noticed soon (libusb's synchronous transfers cannot be woken). */
enum { USB_SLICE_MS = 100, USB_DRAIN_MS = 20, USB_DRAIN_MAX = 64 };

static link_status transfer(usb_link *u, unsigned char ep, uint8_t *p, size_t len,
                            long deadline) {
    size_t done = 0;
    while (done < len) {
        if (stop_requested()) {
            snprintf(u->base.detail, sizeof u->base.detail, "stopped");
            return LINK_STOPPED;
        }
        long left = deadline - sam_now_ms();
        if (left <= 0) {
            snprintf(u->base.detail, sizeof u->base.detail,
                     "endpoint 0x%02x: time-out (%zu of %zu bytes)", ep, done, len);
            return LINK_TIMEOUT;
        }
        int n = 0;
        int rc = u->ops->bulk_transfer(u->handle, ep, p + done, (int)(len - done), &n,
                                       (unsigned)(left < USB_SLICE_MS ? left : USB_SLICE_MS));
        if (n > 0)
            done += (size_t)n;
        if (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT)
            continue;
        snprintf(u->base.detail, sizeof u->base.detail, "endpoint 0x%02x: %s%s", ep,
                 libusb_error_name(rc),
                 rc == LIBUSB_ERROR_NO_DEVICE ? " (the reader was disconnected)" : "");
        return rc == LIBUSB_ERROR_NO_DEVICE ? LINK_GONE : LINK_IO;
    }
    return LINK_OK;
}

/* Reads and drops whatever the in endpoints still hold: a reply that came
 * after its exchange had timed out, in this run or an earlier one, would
 * otherwise be taken for the reply to the next request. */
static void drain(const usb_ops *ops, void *handle) {
    static uint8_t junk[SAM_MAX_FRAME + 512];
    const unsigned char eps[] = {USB_EP_HEAD_IN, USB_EP_BODY_IN};
    for (size_t e = 0; e < sizeof eps; e++)
        for (int i = 0; i < USB_DRAIN_MAX; i++) {
            int n = 0;
            int rc = ops->bulk_transfer(handle, eps[e], junk, (int)sizeof junk, &n, USB_DRAIN_MS);
            if (n <= 0 || (rc != 0 && rc != LIBUSB_ERROR_TIMEOUT))
                break;
        }
}

static link_status usb_send(sam_link *l, const uint8_t *head, size_t head_len,
                            const uint8_t *body, size_t body_len, long deadline_ms) {
    usb_link *u = (usb_link *)l;
    /* libusb takes non-const buffers for both directions. */
    link_status st = transfer(u, USB_EP_HEAD_OUT, (uint8_t *)head, head_len, deadline_ms);
    if (st == LINK_OK)
        st = transfer(u, USB_EP_BODY_OUT, (uint8_t *)body, body_len, deadline_ms);
    return st;
}

static link_status usb_recv(sam_link *l, int part, uint8_t *buf, size_t len, long deadline_ms) {
    usb_link *u = (usb_link *)l;
    return transfer(u, part == 0 ? USB_EP_HEAD_IN : USB_EP_BODY_IN, buf, len, deadline_ms);
}

static void usb_close(sam_link *l) {
    usb_link *u = (usb_link *)l;
    u->ops->release_interface(u->handle, u->iface);
    if (u->reattach)
        u->ops->attach_kernel_driver(u->handle, u->iface);
    u->ops->close(u->handle);
    free(u);
}

int usb_sam_open(const usb_ops *ops, void *device, int iface, sam_link **out, char *detail,
                 size_t detail_len) {
    *out = NULL;
    void *handle = NULL;
    int rc = ops->open(device, &handle);
    if (rc != 0) {
        snprintf(detail, detail_len, "libusb_open: %s", libusb_error_name(rc));
        return rc;
    }
    bool reattach = false;
    if (ops->kernel_driver_active(handle, iface) == 1) {
        rc = ops->detach_kernel_driver(handle, iface);
        if (rc != 0) {
            snprintf(detail, detail_len, "detaching the kernel driver: %s",
                     libusb_error_name(rc));
            ops->close(handle);
            return rc;
        }
        reattach = true;
    }
    rc = ops->claim_interface(handle, iface);
    if (rc != 0) {
        snprintf(detail, detail_len, "claiming interface %d: %s", iface, libusb_error_name(rc));
        if (reattach)
            ops->attach_kernel_driver(handle, iface);
        ops->close(handle);
        return rc;
    }
    drain(ops, handle);
    usb_link *u = calloc(1, sizeof *u);
    if (!u) {
        snprintf(detail, detail_len, "out of memory");
        ops->release_interface(handle, iface);
        if (reattach)
            ops->attach_kernel_driver(handle, iface);
        ops->close(handle);
        return LIBUSB_ERROR_NO_MEM;
    }
    u->ops = ops;
    u->handle = handle;
    u->iface = iface;
    u->reattach = reattach;
    u->base.send = usb_send;
    u->base.recv = usb_recv;
    u->base.close = usb_close;
    *out = &u->base;
    return 0;
}
