#include "usbscan.h"

#include <libusb.h>
#include <limits.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "usbsam.h"

enum { MAX_LISTED = 256, DESCRIPTION_LEN = 96 };

typedef struct {
    unsigned vendor, product;
    char description[DESCRIPTION_LEN];
} listed_reader;

void tool_dir(char *out, size_t len) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    out[0] = '\0';
    if (n <= 0)
        return;
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (!slash || (size_t)(slash - path) + 2 > len)
        return;
    slash[1] = '\0';
    snprintf(out, len, "%s", path);
}

static int hex4(const char *s, unsigned *out) {
    unsigned v = 0;
    for (int i = 0; i < 4; i++) {
        char c = s[i];
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= (unsigned)(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= (unsigned)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= (unsigned)(c - 'A' + 10);
        else
            return -1;
    }
    *out = v;
    return 0;
}

/* Reads "vvvv:pppp  description" lines; blank lines, # comments and lines
 * that do not parse are skipped. A missing file is an empty list. */
static size_t load_list(listed_reader *list, size_t max) {
    char dir[PATH_MAX], path[PATH_MAX + 16];
    tool_dir(dir, sizeof dir);
    snprintf(path, sizeof path, "%sreaders.list", dir);
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    size_t count = 0;
    char line[512];
    bool first = true;
    while (count < max && fgets(line, sizeof line, f)) {
        char *p = line;
        if (first && strncmp(p, "\xEF\xBB\xBF", 3) == 0)
            p += 3; /* a byte order mark that an editor put there */
        first = false;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '#' || *p == '\n' || *p == '\0')
            continue;
        listed_reader *r = &list[count];
        if (strlen(p) < 9 || p[4] != ':' || hex4(p, &r->vendor) != 0 ||
            hex4(p + 5, &r->product) != 0 ||
            (p[9] != ' ' && p[9] != '\t' && p[9] != '\n' && p[9] != '\0'))
            continue;
        p += 9;
        while (*p == ' ' || *p == '\t')
            p++;
        size_t n = strcspn(p, "\r\n");
        snprintf(r->description, sizeof r->description, "%.*s", (int)n, p);
        count++;
    }
    fclose(f);
    return count;
}

static listed_reader listed[MAX_LISTED];

size_t readers_list_ids(unsigned (*ids)[2], size_t max) {
    size_t n = load_list(listed, MAX_LISTED);
    if (n > max)
        n = max;
    for (size_t i = 0; i < n; i++) {
        ids[i][0] = listed[i].vendor;
        ids[i][1] = listed[i].product;
    }
    return n;
}

int usb_has_sam_endpoints(const struct libusb_interface_descriptor *alt) {
    static const unsigned char wanted[] = {USB_EP_HEAD_OUT, USB_EP_BODY_OUT, USB_EP_HEAD_IN,
                                           USB_EP_BODY_IN};
    for (size_t w = 0; w < sizeof wanted; w++) {
        bool found = false;
        for (int e = 0; e < alt->bNumEndpoints && !found; e++)
            found = alt->endpoint[e].bEndpointAddress == wanted[w] &&
                    (alt->endpoint[e].bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) ==
                        LIBUSB_TRANSFER_TYPE_BULK;
        if (!found)
            return 0;
    }
    return 1;
}

/* Looks at the device's configuration: whether it has a smart-card interface
 * and the number of the first interface with the SAM's endpoints (-1: none). */
static void inspect(libusb_device *dev, const struct libusb_device_descriptor *desc,
                    bool *smart_card, int *sam_iface) {
    *smart_card = desc->bDeviceClass == LIBUSB_CLASS_SMART_CARD;
    *sam_iface = -1;
    struct libusb_config_descriptor *cfg = NULL;
    if (libusb_get_active_config_descriptor(dev, &cfg) != 0 &&
        libusb_get_config_descriptor(dev, 0, &cfg) != 0)
        return;
    for (int i = 0; i < cfg->bNumInterfaces; i++)
        for (int a = 0; a < cfg->interface[i].num_altsetting; a++) {
            const struct libusb_interface_descriptor *alt = &cfg->interface[i].altsetting[a];
            if (alt->bInterfaceClass == LIBUSB_CLASS_SMART_CARD)
                *smart_card = true;
            if (a == 0 && *sam_iface < 0 && usb_has_sam_endpoints(alt))
                *sam_iface = alt->bInterfaceNumber;
        }
    libusb_free_config_descriptor(cfg);
}

void access_advice(char *detail, size_t len, unsigned vendor, unsigned product, int listed) {
    size_t at = strlen(detail);
    if (at + 1 >= len)
        return;
    static const char trigger[] =
        "udevadm trigger --action=change --subsystem-match=usb --subsystem-match=tty";
    if (listed)
        snprintf(detail + at, len - at,
                 "; %04x:%04x is in readers.list: as root run '%s', and put the service's user "
                 "in the group corvelle",
                 vendor, product, trigger);
    else
        snprintf(detail + at, len - at,
                 "; to grant it, add the line '%04x:%04x  card reader' to "
                 "/etc/opt/corvellewebapi/readers.list and as root run '%s'",
                 vendor, product, trigger);
}

enum outcome usb_connect(sam_link **link, void **ctx_out, char *detail, size_t detail_len) {
    detail[0] = '\0';
    *link = NULL;
    *ctx_out = NULL;
    /* libusb's own log lines would land in the output the service decodes. */
    unsetenv("LIBUSB_DEBUG");
    libusb_context *ctx = NULL;
    int rc = libusb_init(&ctx);
    if (rc != 0) {
        snprintf(detail, detail_len, "libusb_init: %s", libusb_error_name(rc));
        return OUTCOME_USB_FAILED;
    }
#if defined(LIBUSB_API_VERSION) && LIBUSB_API_VERSION >= 0x01000106
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
#endif
    libusb_device **devices = NULL;
    ssize_t count = libusb_get_device_list(ctx, &devices);
    if (count < 0) {
        snprintf(detail, detail_len, "libusb_get_device_list: %s",
                 libusb_error_name((int)count));
        libusb_exit(ctx);
        return OUTCOME_USB_FAILED;
    }
    size_t listed_count = load_list(listed, MAX_LISTED);

    enum outcome result = OUTCOME_NO_READER;
    for (ssize_t i = 0; i < count && result != OUTCOME_OK; i++) {
        struct libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(devices[i], &desc) != 0)
            continue;
        const char *what = NULL;
        for (size_t j = 0; j < listed_count && !what; j++)
            if (listed[j].vendor == desc.idVendor && listed[j].product == desc.idProduct)
                what = listed[j].description;
        int in_list = what != NULL;
        bool smart_card;
        int sam_iface;
        inspect(devices[i], &desc, &smart_card, &sam_iface);
        if (!what && smart_card)
            what = "smart-card interface";
        if (!what)
            continue;
        if (sam_iface >= 0) {
            char why[128];
            rc = usb_sam_open(&usb_libusb_ops, devices[i], sam_iface, link, why, sizeof why);
            if (rc == 0) {
                result = OUTCOME_OK;
                *ctx_out = ctx;
            } else {
                result = rc == LIBUSB_ERROR_ACCESS ? OUTCOME_READER_ACCESS_DENIED
                         : rc == LIBUSB_ERROR_BUSY ? OUTCOME_READER_IN_USE
                                                   : OUTCOME_USB_FAILED;
            }
            snprintf(detail, detail_len, "%04x:%04x %s%s%s", desc.idVendor, desc.idProduct,
                     what, rc ? ": " : "", rc ? why : "");
            if (rc == 0)
                detail[0] = '\0';
            if (result == OUTCOME_READER_ACCESS_DENIED)
                access_advice(detail, detail_len, desc.idVendor, desc.idProduct, in_list);
            continue;
        }
        if (result != OUTCOME_NO_READER)
            continue; /* the first reader found is the one reported */
        libusb_device_handle *handle = NULL;
        rc = libusb_open(devices[i], &handle);
        if (rc == LIBUSB_ERROR_ACCESS) {
            result = OUTCOME_READER_ACCESS_DENIED;
        } else {
            if (rc == 0)
                libusb_close(handle);
            result = OUTCOME_READER_UNSUPPORTED;
        }
        snprintf(detail, detail_len, "%04x:%04x %s", desc.idVendor, desc.idProduct, what);
        if (result == OUTCOME_READER_ACCESS_DENIED)
            access_advice(detail, detail_len, desc.idVendor, desc.idProduct, in_list);
    }
    libusb_free_device_list(devices, 1);
    if (result == OUTCOME_NO_READER)
        snprintf(detail, detail_len,
                 "no reader among the %zd USB devices (none is listed in readers.list or has "
                 "the smart-card class)",
                 count);
    if (result != OUTCOME_OK)
        libusb_exit(ctx);
    return result;
}

void usb_done(void *ctx) {
    if (ctx)
        libusb_exit((libusb_context *)ctx);
}
