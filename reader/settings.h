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

typedef struct {
    char port[256];          /* "auto", "usb" or an absolute device path */
    long baud;               /* serial speed */
    int timeout_ms;          /* per reply frame */
    bool fingerprints;       /* ask for the fingerprint data too */
    char photo_decoder[PATH_MAX]; /* "" for none; a relative path is relative to the tool */
} reader_settings;

void settings_defaults(reader_settings *s);

/* Reads the file at path; a missing file leaves the defaults. Returns 0, or
 * -1 with a message in err. */
int settings_load(const char *path, reader_settings *s, char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
