#include "images.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
    unsigned char r, g, b;
} rgb;

/* A top-down RGB canvas. */
typedef struct {
    int w, h;
    unsigned char *px;
} canvas;

static int canvas_new(canvas *c, int w, int h) {
    c->w = w;
    c->h = h;
    c->px = malloc((size_t)w * (size_t)h * 3);
    return c->px ? 0 : -1;
}

static void canvas_free(canvas *c) {
    free(c->px);
    c->px = NULL;
}

static void put(canvas *c, int x, int y, rgb col) {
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

static void rect(canvas *c, int x0, int y0, int x1, int y1, rgb col) {
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++)
            put(c, x, y, col);
}

static void ellipse(canvas *c, int cx, int cy, int rx, int ry, rgb col) {
    for (int y = cy - ry; y <= cy + ry; y++)
        for (int x = cx - rx; x <= cx + rx; x++) {
            long dx = x - cx, dy = y - cy;
            if (dx * dx * ry * ry + dy * dy * rx * rx <= (long)rx * rx * ry * ry)
                put(c, x, y, col);
        }
}

static void draw_photo(canvas *c, int ox, int oy) {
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

static void le16(unsigned char *p, uint16_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

static void le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

/* Encodes the canvas as a bottom-up 24-bit BMP with a BITMAPINFOHEADER. */
static int to_bmp(const canvas *c, bmp_file *out) {
    size_t row = ((size_t)c->w * 3 + 3) & ~(size_t)3;
    size_t pixels = row * (size_t)c->h;
    size_t size = 54 + pixels;
    unsigned char *f = calloc(1, size);
    if (!f)
        return -1;
    f[0] = 'B';
    f[1] = 'M';
    le32(f + 2, (uint32_t)size);
    le32(f + 10, 54);
    le32(f + 14, 40);
    le32(f + 18, (uint32_t)c->w);
    le32(f + 22, (uint32_t)c->h);
    le16(f + 26, 1);
    le16(f + 28, 24);
    le32(f + 34, (uint32_t)pixels);
    le32(f + 38, 2835); /* 72 dpi */
    le32(f + 42, 2835);
    for (int y = 0; y < c->h; y++) {
        const unsigned char *src = c->px + (size_t)y * (size_t)c->w * 3;
        unsigned char *dst = f + 54 + (size_t)(c->h - 1 - y) * row;
        for (int x = 0; x < c->w; x++) {
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    out->data = f;
    out->size = size;
    return 0;
}

static int render(int w, int h, void (*draw)(canvas *), bmp_file *out) {
    out->data = NULL;
    out->size = 0;
    canvas c;
    if (canvas_new(&c, w, h) != 0)
        return -1;
    draw(&c);
    int rc = to_bmp(&c, out);
    canvas_free(&c);
    return rc;
}

static void draw_photo_only(canvas *c) { draw_photo(c, 0, 0); }

int image_photo(bmp_file *out) {
    return render(PHOTO_WIDTH, PHOTO_HEIGHT, draw_photo_only, out);
}

void bmp_free(bmp_file *f) {
    free(f->data);
    f->data = NULL;
    f->size = 0;
}
