/* The photo decoder plug-in point.
 *
 * The card's photo comes from the SAM as 1024 bytes in a compressed encoding
 * that only the reader maker's decoder turns into a picture; this tool ships
 * no decoder. An installer who has a licensed one wraps it in a shared
 * library that exports this one function and names the library in
 * reader.conf (photo_decoder = /path/to/libdecoder.so):
 *
 *   int corvelle_photo_decode_v1(const unsigned char *photo, size_t photo_len,
 *                                unsigned char *bmp, size_t bmp_cap,
 *                                size_t *bmp_len);
 *
 * photo/photo_len: the photo as read from the card (photo_len is 1024).
 * bmp/bmp_cap: a buffer of the tool's (CORVELLE_PHOTO_BMP_CAP bytes) for the
 * whole BMP file ("BM" header included). On success the function stores the
 * file's size in *bmp_len and returns 0; any other value means failure, and
 * the tool then leaves photobase64 empty and says so in errmsg. The function
 * must not keep the pointers, print anything or exit; the tool calls it once
 * per run. */
#ifndef CORVELLE_READER_PHOTO_DECODER_H
#define CORVELLE_READER_PHOTO_DECODER_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CORVELLE_PHOTO_DECODE_SYMBOL "corvelle_photo_decode_v1"
#define CORVELLE_PHOTO_BMP_CAP ((size_t)1 << 20)

typedef int (*corvelle_photo_decode_fn)(const unsigned char *photo, size_t photo_len,
                                        unsigned char *bmp, size_t bmp_cap, size_t *bmp_len);

#ifdef __cplusplus
}
#endif

#endif
