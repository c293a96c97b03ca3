/* The reader's settings file, reader.conf beside the executable.
 *
 * key=value lines; blank lines and lines starting with # are ignored; blanks
 * around the key and the value are ignored, and so is a UTF-8 byte order
 * mark at the start of the file. A missing file means every default. An unknown key or a bad value is an error (the tool answers it
 * with its settings code, naming the line). README.md describes the keys. */
#ifndef CORVELLE_READER_SETTINGS_H
#define CORVELLE_READER_SETTINGS_H

#include <limits.h>
#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SETTINGS_DEFAULT_BAUD = 115200,
    SETTINGS_DEFAULT_TIMEOUT_MS = 3000,
};

/* The card faces' fonts. WenQuanYi Micro Hei (fonts-wqy-microhei) has every
 * character of the basic CJK block (all of GBK) and opens quickly; Noto Sans
 * CJK SC (fonts-noto-cjk) adds the rest of GB 18030's set (extension A and
 * part of B) for the rare characters of names. Fallbacks that are not
 * installed are skipped. */
#define SETTINGS_DEFAULT_CARD_FONT "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
#define SETTINGS_DEFAULT_CARD_FONT_FALLBACK                                    \
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc:"                  \
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc:"                            \
    "/usr/share/fonts/truetype/hanazono/HanaMinA.ttf:"                         \
    "/usr/share/fonts/truetype/hanazono/HanaMinB.ttf"

typedef struct {
    char port[256];          /* "auto", "usb" or an absolute device path */
    long baud;               /* serial speed */
    int timeout_ms;          /* per reply frame */
    bool fingerprints;       /* ask for the fingerprint data too */
    char photo_decoder[PATH_MAX]; /* "" for none; a relative path is relative to the tool */
    bool card_images;        /* compose frontImg and backImg */
    char card_font[PATH_MAX];
    char card_font_fallback[4096]; /* paths separated by ':' */
} reader_settings;

void settings_defaults(reader_settings *s);

/* Reads the file at path; a missing file leaves the defaults. Returns 0, or
 * -1 with a message in err. */
int settings_load(const char *path, reader_settings *s, char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
