/* An RGB picture in memory and its BMP file form: the encoder writes the
 * card faces as bottom-up 24-bit BMP files in Base64; the decoder reads the photo that
 * a decoder plug-in returned (uncompressed 8-, 24- or 32-bit BMP, bottom-up
 * or top-down, at most BMP_MAX_SIDE pixels a side) so it can be placed on
 * the front face. */
#ifndef CORVELLE_READER_BMP_H
#define CORVELLE_READER_BMP_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { BMP_MAX_SIDE = 4096 };

typedef struct {
    unsigned char r, g, b;
} rgb;

/* Top-down rows of w * 3 bytes, R G B; made by rgb_image_new only. */
typedef struct {
    int w, h;
    unsigned char *px;
    bool mapped; /* px is a mapping of its own, not from malloc */
} rgb_image;

/* Returns 0, or -1 when out of memory (img left empty). */
int rgb_image_new(rgb_image *img, int w, int h);
void rgb_image_free(rgb_image *img);

/* Blends col over the pixel at (x, y) with alpha 0..255; outside: nothing. */
void rgb_blend(rgb_image *img, int x, int y, rgb col, int alpha);

/* The size of img as a bottom-up 24-bit BMP file. */
size_t bmp_size(int w, int h);

/* Takes the output piece by piece; returns 0, or -1 to end it. */
typedef int (*bmp_sink)(void *ctx, const char *text, size_t n);

/* img as that file, at the given resolution (pixels per metre), in Base64
 * handed to sink a few tens of kilobytes at a time, made from the picture
 * as it goes: neither the file nor its text is ever held whole (a short run
 * pays for fresh memory more than for the encoding): it needs no memory
 * beyond some 20 KB of stack. Returns 0, or -1 when sink ended it. */
int bmp_base64_stream(const rgb_image *img, long ppm, bmp_sink sink, void *ctx);

/* img as that file in memory (malloc'ed, *size bytes), at the given
 * resolution (pixels per metre); returns 0, or -1 when out of memory. */
int bmp_encode(const rgb_image *img, long ppm, unsigned char **data, size_t *size);

/* Reads a BMP file; returns 0, or -1 when it is not one this reader takes
 * (or out of memory), img then left empty. */
int bmp_decode(const unsigned char *data, size_t n, rgb_image *img);

#ifdef __cplusplus
}
#endif

#endif
