#include "usbscan.h"

#include <libusb.h>
#include <limits.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { MAX_LISTED = 256, DESCRIPTION_LEN = 96 };

typedef struct {
    unsigned vendor, product;
    char description[DESCRIPTION_LEN];
} listed_reader;

/* The directory of the running executable, with a trailing '/', or "" when
 * it cannot be told (then the working directory is used). */
static void exe_dir(char *out, size_t len) {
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
    exe_dir(dir, sizeof dir);
    snprintf(path, sizeof path, "%sreaders.list", dir);
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    size_t count = 0;
    char line[512];
    while (count < max && fgets(line, sizeof line, f)) {
        char *p = line;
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

static bool has_smart_card_interface(libusb_device *dev,
                                     const struct libusb_device_descriptor *desc) {
    if (desc->bDeviceClass == LIBUSB_CLASS_SMART_CARD)
        return true;
    struct libusb_config_descriptor *cfg = NULL;
    if (libusb_get_active_config_descriptor(dev, &cfg) != 0 &&
        libusb_get_config_descriptor(dev, 0, &cfg) != 0)
        return false;
    bool found = false;
    for (int i = 0; i < cfg->bNumInterfaces && !found; i++)
        for (int a = 0; a < cfg->interface[i].num_altsetting && !found; a++)
            found = cfg->interface[i].altsetting[a].bInterfaceClass == LIBUSB_CLASS_SMART_CARD;
    libusb_free_config_descriptor(cfg);
    return found;
}

enum outcome usb_find_reader(char *detail, size_t detail_len) {
    detail[0] = '\0';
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
    static listed_reader listed[MAX_LISTED];
    size_t listed_count = load_list(listed, MAX_LISTED);

    enum outcome result = OUTCOME_NO_READER;
    for (ssize_t i = 0; i < count && result == OUTCOME_NO_READER; i++) {
        struct libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(devices[i], &desc) != 0)
            continue;
        const char *what = NULL;
        for (size_t j = 0; j < listed_count && !what; j++)
            if (listed[j].vendor == desc.idVendor && listed[j].product == desc.idProduct)
                what = listed[j].description;
        if (!what && has_smart_card_interface(devices[i], &desc))
            what = "smart-card interface";
        if (!what)
            continue;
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
    }
    libusb_free_device_list(devices, 1);
    libusb_exit(ctx);
    return result;
}
