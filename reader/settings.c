#include "settings.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "serial.h"

void settings_defaults(reader_settings *s) {
    memset(s, 0, sizeof *s);
    snprintf(s->port, sizeof s->port, "auto");
    s->baud = SETTINGS_DEFAULT_BAUD;
    s->timeout_ms = SETTINGS_DEFAULT_TIMEOUT_MS;
    s->fingerprints = true;
    s->card_images = true;
    snprintf(s->card_font, sizeof s->card_font, "%s", SETTINGS_DEFAULT_CARD_FONT);
    snprintf(s->card_font_fallback, sizeof s->card_font_fallback, "%s",
             SETTINGS_DEFAULT_CARD_FONT_FALLBACK);
}

static int parse_long(const char *v, long min, long max, long *out) {
    if (!*v)
        return -1;
    long n = 0;
    for (const char *p = v; *p; p++) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
        if (n > max)
            return -1;
    }
    if (n < min)
        return -1;
    *out = n;
    return 0;
}

/* Applies one setting; returns 0 or -1 with a message (without the line). */
static int apply(reader_settings *s, const char *key, const char *v, char *err, size_t errlen) {
    long n;
    if (strcmp(key, "port") == 0) {
        if (strcmp(v, "auto") != 0 && strcmp(v, "usb") != 0 && v[0] != '/') {
            snprintf(err, errlen, "port must be auto, usb or an absolute device path, not '%s'", v);
            return -1;
        }
        if (strlen(v) >= sizeof s->port) {
            snprintf(err, errlen, "port: path too long");
            return -1;
        }
        snprintf(s->port, sizeof s->port, "%s", v);
    } else if (strcmp(key, "baud") == 0) {
        if (parse_long(v, 1, 10000000, &n) != 0 || !serial_speed_supported(n)) {
            snprintf(err, errlen, "baud must be 9600, 19200, 38400, 57600 or 115200, not '%s'", v);
            return -1;
        }
        s->baud = n;
    } else if (strcmp(key, "timeout_ms") == 0) {
        if (parse_long(v, 100, 60000, &n) != 0) {
            snprintf(err, errlen, "timeout_ms must be a number from 100 to 60000, not '%s'", v);
            return -1;
        }
        s->timeout_ms = (int)n;
    } else if (strcmp(key, "fingerprints") == 0) {
        if (strcmp(v, "yes") == 0)
            s->fingerprints = true;
        else if (strcmp(v, "no") == 0)
            s->fingerprints = false;
        else {
            snprintf(err, errlen, "fingerprints must be yes or no, not '%s'", v);
            return -1;
        }
    } else if (strcmp(key, "photo_decoder") == 0) {
        if (strlen(v) >= sizeof s->photo_decoder) {
            snprintf(err, errlen, "photo_decoder: path too long");
            return -1;
        }
        snprintf(s->photo_decoder, sizeof s->photo_decoder, "%s", v);
    } else if (strcmp(key, "card_images") == 0) {
        if (strcmp(v, "yes") == 0)
            s->card_images = true;
        else if (strcmp(v, "no") == 0)
            s->card_images = false;
        else {
            snprintf(err, errlen, "card_images must be yes or no, not '%s'", v);
            return -1;
        }
    } else if (strcmp(key, "card_font") == 0 || strcmp(key, "card_font_fallback") == 0) {
        bool primary = key[9] == '\0';
        char *dst = primary ? s->card_font : s->card_font_fallback;
        size_t cap = primary ? sizeof s->card_font : sizeof s->card_font_fallback;
        if (strlen(v) >= cap) {
            snprintf(err, errlen, "%s: path too long", key);
            return -1;
        }
        if (primary ? v[0] != '/' : (v[0] != '\0' && v[0] != '/')) {
            snprintf(err, errlen, "%s must be an absolute path, not '%s'", key, v);
            return -1;
        }
        snprintf(dst, cap, "%s", v);
    } else {
        snprintf(err, errlen, "unknown key '%s'", key);
        return -1;
    }
    return 0;
}

int settings_load(const char *path, reader_settings *s, char *err, size_t errlen) {
    settings_defaults(s);
    FILE *f = fopen(path, "re");
    if (!f) {
        if (errno == ENOENT)
            return 0;
        snprintf(err, errlen, "reader.conf: %s", strerror(errno));
        return -1;
    }
    char *line = NULL;
    size_t cap = 0;
    ssize_t n;
    int lineno = 0, rc = 0;
    while (rc == 0 && (n = getline(&line, &cap, f)) >= 0) {
        lineno++;
        char *p = line, *end = line + n;
        while (end > p && (end[-1] == '\n' || end[-1] == '\r' || end[-1] == ' ' || end[-1] == '\t'))
            *--end = '\0';
        if (lineno == 1 && strncmp(p, "\xEF\xBB\xBF", 3) == 0)
            p += 3; /* a byte order mark that an editor put there */
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0' || *p == '#')
            continue;
        char *eq = strchr(p, '=');
        char msg[320];
        if (!eq) {
            snprintf(msg, sizeof msg, "expected key=value");
            rc = -1;
        } else {
            char *kend = eq;
            while (kend > p && (kend[-1] == ' ' || kend[-1] == '\t'))
                kend--;
            *kend = '\0';
            char *v = eq + 1;
            while (*v == ' ' || *v == '\t')
                v++;
            rc = apply(s, p, v, msg, sizeof msg);
        }
        if (rc != 0)
            snprintf(err, errlen, "reader.conf line %d: %s", lineno, msg);
    }
    if (rc == 0 && ferror(f)) {
        snprintf(err, errlen, "reader.conf: read error");
        rc = -1;
    }
    free(line);
    fclose(f);
    return rc;
}
