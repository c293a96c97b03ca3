/* The simulated card's photo, drawn at run time: a head-and-shoulders
 * silhouette (102x126) as an uncompressed 24-bit BMP file held in memory.
 * The card faces use it too where a card gives no photo (compose.h). */
#ifndef CORVELLE_READER_IMAGES_H
#define CORVELLE_READER_IMAGES_H

#include <stddef.h>

#include "bmp.h"

enum {
    PHOTO_WIDTH = 102,
    PHOTO_HEIGHT = 126,
};

typedef struct {
    unsigned char *data; /* the whole .bmp file; malloc'ed */
    size_t size;
} bmp_file;

/* Each returns 0 on success, -1 when out of memory (out left empty). */
int image_photo(bmp_file *out);

/* The same picture before it is made a file. */
int image_photo_picture(rgb_image *out);

void bmp_free(bmp_file *f);

#endif
