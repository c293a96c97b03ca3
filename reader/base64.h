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

#ifdef __cplusplus
}
#endif

#endif
