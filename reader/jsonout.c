#include "jsonout.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

void jb_init(jbuf *b) {
    b->data = NULL;
    b->len = 0;
    b->cap = 0;
    b->failed = false;
}

void jb_free(jbuf *b) {
    free(b->data);
    jb_init(b);
}

bool jb_failed(const jbuf *b) { return b->failed; }

bool jb_reserve(jbuf *b, size_t extra) {
    if (b->failed)
        return false;
    if (extra > SIZE_MAX - b->len - 1) {
        b->failed = true;
        return false;
    }
    size_t need = b->len + extra + 1; /* room for a terminating NUL */
    if (need <= b->cap)
        return true;
    size_t cap = b->cap ? b->cap : 256;
    while (cap < need)
        cap = cap > SIZE_MAX / 2 ? need : cap * 2;
    char *p = realloc(b->data, cap);
    if (!p) {
        b->failed = true;
        return false;
    }
    b->data = p;
    b->cap = cap;
    return true;
}

void jb_append(jbuf *b, const char *s, size_t n) {
    if (!jb_reserve(b, n))
        return;
    memcpy(b->data + b->len, s, n);
    b->len += n;
    b->data[b->len] = '\0';
}

void jb_puts(jbuf *b, const char *s) { jb_append(b, s, strlen(s)); }

/* Length of the valid UTF-8 sequence at s (at most n bytes), 0 if invalid.
 * Overlong forms, surrogates and code points above U+10FFFF are invalid. */
static size_t utf8_len(const unsigned char *s, size_t n) {
    unsigned char c = s[0];
    size_t len;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

void jb_quoted(jbuf *b, const char *str, size_t n) {
    static const char hex[] = "0123456789abcdef";
    const unsigned char *s = (const unsigned char *)str;
    jb_append(b, "\"", 1);
    size_t i = 0;
    while (i < n) {
        /* Copy the longest run of bytes that need no escape in one go. */
        size_t run = i;
        while (run < n && s[run] >= 0x20 && s[run] < 0x80 && s[run] != '"' && s[run] != '\\')
            run++;
        if (run > i) {
            jb_append(b, str + i, run - i);
            i = run;
            continue;
        }
        unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            char esc[2] = {'\\', (char)c};
            jb_append(b, esc, 2);
            i++;
        } else if (c < 0x20) {
            const char *short_esc = NULL;
            switch (c) {
            case '\n': short_esc = "\\n"; break;
            case '\r': short_esc = "\\r"; break;
            case '\t': short_esc = "\\t"; break;
            case '\b': short_esc = "\\b"; break;
            case '\f': short_esc = "\\f"; break;
            default: break;
            }
            if (short_esc) {
                jb_append(b, short_esc, 2);
            } else {
                char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                jb_append(b, esc, 6);
            }
            i++;
        } else {
            size_t len = utf8_len(s + i, n - i);
            if (len == 0) {
                jb_append(b, "\\ufffd", 6);
                i++;
            } else if (len == 3 && c == 0xE2 && s[i + 1] == 0x80 &&
                       (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
                /* U+2028 and U+2029 end lines in some script parsers. */
                jb_append(b, s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
                i += 3;
            } else {
                jb_append(b, str + i, len);
                i += len;
            }
        }
    }
    jb_append(b, "\"", 1);
}

void jb_string_members(jbuf *b, const char *const keys[], const char *const values[],
                       size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (i)
            jb_append(b, ",", 1);
        jb_quoted(b, keys[i], strlen(keys[i]));
        jb_append(b, ":", 1);
        const char *v = values[i] ? values[i] : "";
        jb_quoted(b, v, strlen(v));
    }
}

void jb_string_object(jbuf *b, const char *const keys[], const char *const values[],
                      size_t count) {
    jb_append(b, "{", 1);
    jb_string_members(b, keys, values, count);
    jb_append(b, "}", 1);
}
