/*
 * Encodes bytes as standard Base64 with '=' padding and decodes it back. The encoders turn each 3
 * input bytes into 4 letters taken from a 64-letter table. base64_encode sizes and NUL-terminates
 * a heap copy around base64_encode_to. The decoder collects 6 bits per letter and gives out a byte
 * whenever 8 are ready.
 */
#include "base64.h"

#include <stdint.h>
#include <stdlib.h>

static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Each group is read as data[2], data[1], data[0], so the first letter takes the high 6 bits of
   data[2]. For example, stored bytes 0x10 0x20 0x30 encode exactly as 0x30 0x20 0x10 would in
   base64_encode_to. */
size_t base64_encode_reversed3(const unsigned char *data, size_t groups, char *out) {
    for (size_t i = 0; i < groups; i++, data += 3, out += 4) {
        uint32_t v = (uint32_t)data[2] << 16 | (uint32_t)data[1] << 8 | data[0];
        out[0] = alphabet[v >> 18];
        out[1] = alphabet[(v >> 12) & 0x3F];
        out[2] = alphabet[(v >> 6) & 0x3F];
        out[3] = alphabet[v & 0x3F];
    }
    return groups * 4;
}

size_t base64_encode_to(const unsigned char *data, size_t n, char *out) {
    char *p = out;
    size_t i = 0;
    /* Whole groups come first, and i stops at the last multiple of 3. For n = 7 this gives two
       groups, and one byte is left for the tail. */
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8 | data[i + 2];
        *p++ = alphabet[v >> 18];
        *p++ = alphabet[(v >> 12) & 0x3F];
        *p++ = alphabet[(v >> 6) & 0x3F];
        *p++ = alphabet[v & 0x3F];
    }
    /* One leftover byte gives two letters and "==", and two leftover bytes give three letters and
       "=". The output length is therefore always a multiple of 4. */
    if (n - i == 1) {
        uint32_t v = (uint32_t)data[i] << 16;
        *p++ = alphabet[v >> 18];
        *p++ = alphabet[(v >> 12) & 0x3F];
        *p++ = '=';
        *p++ = '=';
    } else if (n - i == 2) {
        uint32_t v = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8;
        *p++ = alphabet[v >> 18];
        *p++ = alphabet[(v >> 12) & 0x3F];
        *p++ = alphabet[(v >> 6) & 0x3F];
        *p++ = '=';
    }
    return (size_t)(p - out);
}

char *base64_encode(const unsigned char *data, size_t n) {
    /* Refuses any n for which (n + 2) / 3 * 4 + 1 would wrap size_t before the malloc. */
    if (n > (SIZE_MAX - 1) / 4 * 3 - 3)
        return NULL;
    size_t out_len = (n + 2) / 3 * 4;
    char *out = malloc(out_len + 1);
    if (!out)
        return NULL;
    /* For these sizes the return value equals out_len, so the NUL lands in the byte reserved past
       the text. */
    out[base64_encode_to(data, n, out)] = '\0';
    return out;
}

static int b64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

unsigned char *base64_decode(const char *text, size_t n, size_t *out_len) {
    /* Trailing '=' is stripped, so only real letters are counted. One lone letter carries 6 bits,
       which is less than a byte, so it is refused. */
    while (n > 0 && text[n - 1] == '=')
        n--;
    if (n % 4 == 1)
        return NULL;
    /* Every 4 letters give 3 bytes, and a tail of 2 or 3 letters gives 1 or 2 bytes, so n / 4 * 3
       + 3 is always enough room. */
    unsigned char *out = malloc(n / 4 * 3 + 3);
    if (!out)
        return NULL;
    size_t o = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; i++) {
        int v = b64_value((unsigned char)text[i]);
        if (v < 0) {
            free(out);
            return NULL;
        }
        /* Trace of "TQ": T is 19, and then acc = 19 << 6 | 16 = 1232 with 12 bits. After
           subtracting 8, the byte is 1232 >> 4 = 77. The 4 bits left over are dropped at the end. */
        acc = acc << 6 | (uint32_t)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = (unsigned char)(acc >> bits);
        }
    }
    *out_len = o;
    return out;
}
