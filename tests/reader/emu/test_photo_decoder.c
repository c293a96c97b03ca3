/* A photo decoder plug-in for tests only: it decodes nothing. For the
 * emulator's photo blob (1024 bytes starting "WLTEMU") it returns one fixed
 * 2x2 24-bit BMP; for anything else it fails with 7, so a test also sees
 * that the tool handed over the card's photo bytes unchanged. */
#include <string.h>

#include "photo_decoder.h"

__attribute__((visibility("default"))) int corvelle_photo_decode_v1(const unsigned char *photo,
                                                                    size_t photo_len,
                                                                    unsigned char *bmp,
                                                                    size_t bmp_cap,
                                                                    size_t *bmp_len) {
    static const unsigned char fixed[70] = {
        'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,             /* file header */
        40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 24, 0,           /* 2x2, 24 bits */
        0, 0, 0, 0, 16, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, /* 16 bytes of pixels */
        0, 0, 0, 0, 0, 0, 0, 0,
        0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, /* red, white, padding */
        0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0, 0, /* blue, green, padding */
    };
    if (photo_len != 1024 || memcmp(photo, "WLTEMU", 6) != 0)
        return 7;
    if (bmp_cap < sizeof fixed)
        return 8;
    memcpy(bmp, fixed, sizeof fixed);
    *bmp_len = sizeof fixed;
    return 0;
}
