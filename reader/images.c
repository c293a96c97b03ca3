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

/* Vertical gradient from top to bottom colour. */
static void gradient(canvas *c, rgb top, rgb bottom) {
    for (int y = 0; y < c->h; y++) {
        rgb col = {mix(top.r, bottom.r, y, c->h - 1), mix(top.g, bottom.g, y, c->h - 1),
                   mix(top.b, bottom.b, y, c->h - 1)};
        for (int x = 0; x < c->w; x++)
            put(c, x, y, col);
    }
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

/* Paints the area outside a rounded rectangle of the canvas's size white. */
static void round_corners(canvas *c, int r) {
    static const rgb white = {255, 255, 255};
    for (int y = 0; y < r; y++)
        for (int x = 0; x < r; x++) {
            long dx = r - x, dy = r - y;
            if (dx * dx + dy * dy > (long)r * r) {
                put(c, x, y, white);
                put(c, c->w - 1 - x, y, white);
                put(c, x, c->h - 1 - y, white);
                put(c, c->w - 1 - x, c->h - 1 - y, white);
            }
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

static void text_line(canvas *c, int x, int y, int width, rgb col) {
    rect(c, x, y, x + width, y + 11, col);
}

static void draw_front(canvas *c) {
    static const rgb label = {128, 138, 150}, value = {38, 44, 56};
    gradient(c, (rgb){232, 241, 238}, (rgb){246, 242, 228});
    text_line(c, 26, 34, 30, label);
    text_line(c, 70, 34, 84, value);
    text_line(c, 26, 70, 30, label);
    text_line(c, 70, 70, 20, value);
    text_line(c, 112, 70, 30, label);
    text_line(c, 156, 70, 20, value);
    text_line(c, 26, 106, 30, label);
    text_line(c, 70, 106, 150, value);
    text_line(c, 26, 142, 30, label);
    text_line(c, 70, 142, 200, value);
    text_line(c, 70, 164, 120, value);
    text_line(c, 26, 222, 96, label);
    text_line(c, 136, 222, 250, value);
    draw_photo(c, 298, 38);
    round_corners(c, 16);
}

static void draw_back(canvas *c) {
    static const rgb red = {196, 38, 42}, gold = {232, 190, 64};
    static const rgb label = {128, 138, 150}, value = {38, 44, 56}, title = {70, 60, 60};
    gradient(c, (rgb){238, 242, 250}, (rgb){250, 240, 232});
    ellipse(c, 66, 68, 42, 42, red);
    ellipse(c, 66, 68, 32, 32, gold);
    ellipse(c, 66, 68, 14, 14, red);
    rect(c, 140, 40, 390, 58, title);
    rect(c, 170, 80, 360, 96, title);
    text_line(c, 60, 190, 80, label);
    text_line(c, 156, 190, 190, value);
    text_line(c, 60, 222, 80, label);
    text_line(c, 156, 222, 170, value);
    round_corners(c, 16);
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

int image_card_front(bmp_file *out) {
    return render(CARD_IMAGE_WIDTH, CARD_IMAGE_HEIGHT, draw_front, out);
}

int image_card_back(bmp_file *out) {
    return render(CARD_IMAGE_WIDTH, CARD_IMAGE_HEIGHT, draw_back, out);
}

void bmp_free(bmp_file *f) {
    free(f->data);
    f->data = NULL;
    f->size = 0;
}
