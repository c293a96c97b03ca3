/* Standard Base64 (RFC 4648, with '=' padding, no line breaks). */
#ifndef CORVELLE_READER_BASE64_H
#define CORVELLE_READER_BASE64_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns a NUL-terminated malloc'ed encoding of data[0..n), or NULL when out
 * of memory. The caller frees it. */
char *base64_encode(const unsigned char *data, size_t n);

/* Writes the encoding of data[0..n) to out (room for (n + 2) / 3 * 4 bytes,
 * no NUL added) and returns its length. Pieces whose lengths are multiples
 * of 3 encode to pieces of one encoding. */
size_t base64_encode_to(const unsigned char *data, size_t n, char *out);

/* Writes the encoding of `groups` 3-byte groups, each taken in reverse
 * order (R G B pixels as a BMP file's B G R), to out (4 bytes a group, no
 * NUL added) and returns its length. */
size_t base64_encode_reversed3(const unsigned char *data, size_t groups, char *out);

/* Decodes text[0..n) (padding optional, no other characters); returns the
 * malloc'ed bytes with their count in *out_len, or NULL when the text is not
 * Base64 or out of memory. */
unsigned char *base64_decode(const char *text, size_t n, size_t *out_len);

#ifdef __cplusplus
}
#endif

#endif
