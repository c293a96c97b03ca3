#include "images.h"

#include "bmp.h"

#include <stdlib.h>

static void put(rgb_image *c, int x, int y, rgb col) {
    if (x < 0 || y < 0 || x >= c->w || y >= c->h)
        return;
    unsigned char *p = c->px + ((size_t)y * (size_t)c->w + (size_t)x) * 3;
    p[0] = col.r;
    p[1] = col.g;
    p[2] = col.b;
}

static unsigned char mix(unsigned char a, unsigned char b, int num, int den) {
    return (unsigned char)(a + (b - a) * num / den);
}

static void rect(rgb_image *c, int x0, int y0, int x1, int y1, rgb col) {
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            put(c, x, y, col);
}

static void ellipse(rgb_image *c, int cx, int cy, int rx, int ry, rgb col) {
    for (int y = cy - ry; y <= cy + ry; y++)
        for (int x = cx - rx; x <= cx + rx; x++) {
            long dx = x - cx, dy = y - cy;
            if (dx * dx * ry * ry + dy * dy * rx * rx <= (long)rx * rx * ry * ry)
                put(c, x, y, col);
        }
}

static void draw_photo(rgb_image *c, int ox, int oy) {
    static const rgb bg_top = {240, 244, 249}, bg_bottom = {222, 231, 242};
    static const rgb figure = {96, 106, 122}, jacket = {64, 74, 92}, collar = {236, 238, 240};
    for (int y = 0; y < PHOTO_HEIGHT; y++) {
        rgb col = {mix(bg_top.r, bg_bottom.r, y, PHOTO_HEIGHT - 1),
                   mix(bg_top.g, bg_bottom.g, y, PHOTO_HEIGHT - 1),
                   mix(bg_top.b, bg_bottom.b, y, PHOTO_HEIGHT - 1)};
        for (int x = 0; x < PHOTO_WIDTH; x++)
            put(c, ox + x, oy + y, col);
    }
    /* Shoulders: the top of a wide ellipse, cut off at the photo's bottom edge. */
    for (int y = 86; y < PHOTO_HEIGHT; y++)
        for (int x = 0; x < PHOTO_WIDTH; x++) {
            long dx = x - 51, dy = y - 128;
            if (dx * dx * 42 * 42 + dy * dy * 50 * 50 <= 50L * 50 * 42 * 42)
                put(c, ox + x, oy + y, jacket);
        }
    rect(c, ox + 42, oy + 66, ox + 61, oy + 94, figure);
    /* A shirt collar: a small light wedge below the neck. */
    for (int y = 0; y < 12; y++)
        rect(c, ox + 51 - (12 - y) / 2, oy + 90 + y, ox + 52 + (12 - y) / 2, oy + 91 + y, collar);
    ellipse(c, ox + 51, oy + 52, 21, 27, figure);
}

int image_photo_picture(rgb_image *out) {
    if (rgb_image_new(out, PHOTO_WIDTH, PHOTO_HEIGHT) != 0)
        return -1;
    draw_photo(out, 0, 0);
    return 0;
}

int image_photo(bmp_file *out) {
    out->data = NULL;
    out->size = 0;
    rgb_image c;
    if (image_photo_picture(&c) != 0)
        return -1;
    int rc = bmp_encode(&c, 2835 /* 72 dpi */, &out->data, &out->size);
    rgb_image_free(&c);
    return rc;
}

void bmp_free(bmp_file *f) {
    free(f->data);
    f->data = NULL;
    f->size = 0;
}
