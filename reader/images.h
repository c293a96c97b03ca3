/* The simulated card's pictures, drawn at run time: a head-and-shoulders
 * photo (102x126) and the card's front and back (428x270, about 5 pixels per
 * millimetre), each an uncompressed 24-bit BMP file held in memory. */
#ifndef CORVELLE_READER_IMAGES_H
#define CORVELLE_READER_IMAGES_H

#include <stddef.h>

enum {
    PHOTO_WIDTH = 102,
    PHOTO_HEIGHT = 126,
    CARD_IMAGE_WIDTH = 428,
    CARD_IMAGE_HEIGHT = 270,
};

typedef struct {
    unsigned char *data; /* the whole .bmp file; malloc'ed */
    size_t size;
} bmp_file;

/* Each returns 0 on success, -1 when out of memory (out left empty). */
int image_photo(bmp_file *out);
int image_card_front(bmp_file *out);
int image_card_back(bmp_file *out);

void bmp_free(bmp_file *f);

#endif
