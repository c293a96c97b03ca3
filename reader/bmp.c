/*
 * Holds R G B pictures in memory and moves them to and from the 24-bit bottom-up BMP form.
 * rgb_image_new picks calloc or an anonymous mapping by size, and rgb_image_free undoes whichever
 * was used. Encoding either builds the whole file with write_header and write_row, or streams
 * Base64 through b64_writer, which gathers text in a 16 KB buffer and hands it to the caller's
 * sink. Decoding accepts 8-, 24- and 32-bit uncompressed files, bottom-up or top-down, into a
 * top-down picture.
 */
#define _DEFAULT_SOURCE /* MAP_ANONYMOUS, MAP_POPULATE */
#include "bmp.h"

#include "base64.h"

#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* A large picture gets a mapping of its own whose pages the kernel makes
 * all at once (MAP_POPULATE): one system call instead of a page fault for
 * every 4 KB drawn, which is what drawing into fresh memory costs most in a
 * short run. Smaller ones come from malloc. */
enum { MAPPED_FROM = 128 * 1024 };

/* img is emptied first, so every failure leaves w and h at 0 and px NULL, as bmp_decode relies on.
   The largest allowed side, 4096 by 4096, needs 48 MB. */
int rgb_image_new(rgb_image *img, int w, int h) {
    img->w = img->h = 0;
    img->px = NULL;
    img->mapped = false;
    if (w <= 0 || h <= 0 || w > BMP_MAX_SIDE || h > BMP_MAX_SIDE)
        return -1;
    size_t size = (size_t)w * (size_t)h * 3;
    /* A 358 by 441 picture is 473,634 bytes and is mapped, while a 100 by 100 picture is 30,000
       bytes and comes from calloc. Anonymous mappings start zeroed just as calloc memory does. */
    if (size >= MAPPED_FROM) {
        void *m = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE,
                       -1, 0);
        if (m == MAP_FAILED)
            return -1;
        img->px = m;
        img->mapped = true;
    } else if (!(img->px = calloc(size, 1))) {
        return -1;
    }
    img->w = w;
    img->h = h;
    return 0;
}

void rgb_image_free(rgb_image *img) {
    /* The unmap length is recomputed from w and h, so these must stay unchanged for as long as the
       picture lives. */
    if (img->mapped)
        munmap(img->px, (size_t)img->w * (size_t)img->h * 3);
    else
        free(img->px);
    img->px = NULL;
    img->mapped = false;
    img->w = img->h = 0;
}

void rgb_blend(rgb_image *img, int x, int y, rgb col, int alpha) {
    if (x < 0 || y < 0 || x >= img->w || y >= img->h || alpha <= 0)
        return;
    if (alpha > 255)
        alpha = 255;
    unsigned char *p = img->px + ((size_t)y * (size_t)img->w + (size_t)x) * 3;
    /* Adding 127 before dividing by 255 rounds to the nearest value. Example: black under white at
       alpha 128 gives (0 + 32640 + 127) / 255 = 128. */
    p[0] = (unsigned char)((p[0] * (255 - alpha) + col.r * alpha + 127) / 255);
    p[1] = (unsigned char)((p[1] * (255 - alpha) + col.g * alpha + 127) / 255);
    p[2] = (unsigned char)((p[2] * (255 - alpha) + col.b * alpha + 127) / 255);
}

static void le16(unsigned char *p, uint16_t v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

static void le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

size_t bmp_size(int w, int h) {
    /* Each row is padded up to a multiple of 4 bytes. At w = 5, the 15 bytes become 16, so a 5 by
       2 picture is 54 + 32 = 86 bytes. */
    return 54 + (((size_t)w * 3 + 3) & ~(size_t)3) * (size_t)h;
}

/* Writes the 14-byte file header, then a 40-byte info header. Offset 10 points at the pixels,
   which start right after the 54 header bytes. The width and a positive height make the file
   bottom-up. Compression and colour-count fields stay zero from the memset. */
static void write_header(const rgb_image *img, long ppm, unsigned char *f) {
    size_t size = bmp_size(img->w, img->h);
    memset(f, 0, 54);
    f[0] = 'B';
    f[1] = 'M';
    le32(f + 2, (uint32_t)size);
    le32(f + 10, 54);
    le32(f + 14, 40);
    le32(f + 18, (uint32_t)img->w);
    le32(f + 22, (uint32_t)img->h);
    le16(f + 26, 1);
    le16(f + 28, 24);
    le32(f + 34, (uint32_t)(size - 54));
    le32(f + 38, (uint32_t)ppm);
    le32(f + 42, (uint32_t)ppm);
}

/* Row y of the file (the picture's row h - 1 - y): B G R and padding. */
static void write_row(const rgb_image *img, int y, unsigned char *dst, size_t row) {
    /* File row 0 is the bottom row of the picture, and R and B swap places because the file stores
       B G R. */
    const unsigned char *src = img->px + (size_t)(img->h - 1 - y) * (size_t)img->w * 3;
    for (int x = 0; x < img->w; x++) {
        dst[3 * x] = src[3 * x + 2];
        dst[3 * x + 1] = src[3 * x + 1];
        dst[3 * x + 2] = src[3 * x];
    }
    /* The 0 to 3 padding bytes at the end of the row are zeroed. */
    memset(dst + (size_t)img->w * 3, 0, row - (size_t)img->w * 3);
}

/* Base64 text made from bytes handed in piece by piece: up to two bytes
 * wait for the next piece, and the text goes to the sink when its buffer is
 * full. */
typedef struct {
    bmp_sink sink;
    void *ctx;
    /* Once set, failed stays set. Later flushes then drop their text while encoding runs on to the
       end. */
    int failed;
    /* Holds the bytes of a group not yet complete, at most 2 between calls. */
    unsigned char carry[3];
    size_t carried, at;
    /* The size is a multiple of 4, so whole groups fill it exactly. */
    char text[16 * 1024];
} b64_writer;

/* at is reset even after a failure, so the buffer keeps cycling without calling the sink again. */
static void b64_flush(b64_writer *w) {
    if (w->at > 0 && !w->failed && w->sink(w->ctx, w->text, w->at) != 0)
        w->failed = 1;
    w->at = 0;
}

static void b64_put(b64_writer *w, const unsigned char *p, size_t n) {
    /* Completes a partly filled group from the new piece first. When carried is 0 the loop is
       skipped and the bytes go straight to the bulk loop. */
    while (w->carried > 0 && w->carried < 3 && n > 0) {
        w->carry[w->carried++] = *p++;
        n--;
    }
    /* If the piece was too short to finish the group, carried stays 1 or 2 and n is 0 here. */
    if (w->carried == 3) {
        if (w->at + 4 > sizeof w->text)
            b64_flush(w);
        w->at += base64_encode_to(w->carry, 3, w->text + w->at);
        w->carried = 0;
    }
    while (n >= 3) {
        /* Room is measured in whole input groups. Leaving 4 letters free gives 3 bytes, and a full
           buffer gives 0, which forces a flush. */
        size_t room = (sizeof w->text - w->at) / 4 * 3;
        if (room == 0) {
            b64_flush(w);
            continue;
        }
        /* take is always a multiple of 3, so base64_encode_to never pads in the middle and the
           pieces join into one encoding. */
        size_t take = n / 3 * 3 < room ? n / 3 * 3 : room;
        w->at += base64_encode_to(p, take, w->text + w->at);
        p += take;
        n -= take;
    }
    /* n is 0, 1 or 2 here, and if it is non-zero then carried is 0, so the carry never overflows. */
    memcpy(w->carry + w->carried, p, n);
    w->carried += n;
}

/* The last 1 or 2 carried bytes are the only place where '=' padding can appear. */
static int b64_end(b64_writer *w) {
    if (w->carried > 0) {
        if (w->at + 4 > sizeof w->text)
            b64_flush(w);
        w->at += base64_encode_to(w->carry, w->carried, w->text + w->at);
        w->carried = 0;
    }
    b64_flush(w);
    return w->failed ? -1 : 0;
}

int bmp_base64_stream(const rgb_image *img, long ppm, bmp_sink sink, void *ctx) {
    /* The designated initializer zeroes failed, carried and at. */
    b64_writer w = {.sink = sink, .ctx = ctx};
    unsigned char head[54], run[3 * 1024];
    /* Being static, these are zero bytes, used as row padding. */
    static const unsigned char padding[3];
    write_header(img, ppm, head);
    b64_put(&w, head, sizeof head);
    /* For w = 5 the row needs 16 - 15 = 1 padding byte, while for w = 4 it needs 0. */
    size_t pad = (((size_t)img->w * 3 + 3) & ~(size_t)3) - (size_t)img->w * 3;
    /* The 54-byte header is exactly 18 groups, so after it nothing is carried and the text ends on
       a group boundary. With no padding, each pixel is one group, and base64_encode_reversed3
       reads it directly in B G R order. */
    if (pad == 0) {
        /* Rows without padding after the 54-byte header: every pixel is one
         * group of Base64, encoded straight from the picture. */
        for (int y = img->h - 1; y >= 0 && !w.failed; y--) {
            const unsigned char *src = img->px + (size_t)y * (size_t)img->w * 3;
            for (size_t x = 0, n; x < (size_t)img->w && !w.failed; x += n) {
                /* Flushes when less than one group of room is left. */
                if (sizeof w.text - w.at < 4)
                    b64_flush(&w);
                /* Takes as many pixels as the remaining text can hold, capped at the rest of the
                   row. */
                n = (sizeof w.text - w.at) / 4;
                if (n > (size_t)img->w - x)
                    n = (size_t)img->w - x;
                w.at += base64_encode_reversed3(src + 3 * x, n, w.text + w.at);
            }
        }
        return b64_end(&w);
    }
    /* Bottom-up rows of B G R, a run of pixels at a time. */
    for (int y = img->h - 1; y >= 0 && !w.failed; y--) {
        const unsigned char *src = img->px + (size_t)y * (size_t)img->w * 3;
        for (int x = 0; x < img->w;) {
            /* Runs are at most 1024 pixels, which exactly fills the 3 KB run buffer. */
            int n = img->w - x < 1024 ? img->w - x : 1024;
            for (int k = 0; k < n; k++, src += 3) {
                run[3 * k] = src[2];
                run[3 * k + 1] = src[1];
                run[3 * k + 2] = src[0];
            }
            b64_put(&w, run, (size_t)n * 3);
            x += n;
        }
        /* Adds the 1 to 3 padding bytes at the end of each file row. */
        b64_put(&w, padding, pad);
    }
    return b64_end(&w);
}

int bmp_encode(const rgb_image *img, long ppm, unsigned char **data, size_t *size) {
    size_t row = ((size_t)img->w * 3 + 3) & ~(size_t)3;
    size_t n = bmp_size(img->w, img->h);
    unsigned char *f = malloc(n);
    if (!f)
        return -1;
    write_header(img, ppm, f);
    /* y counts file rows from the bottom of the picture, and write_row does the flip. */
    for (int y = 0; y < img->h; y++)
        write_row(img, y, f + 54 + (size_t)y * row, row);
    *data = f;
    *size = n;
    return 0;
}

static uint32_t rd32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static unsigned rd16(const unsigned char *p) { return p[0] | (unsigned)p[1] << 8; }

int bmp_decode(const unsigned char *d, size_t n, rgb_image *img) {
    img->w = img->h = 0;
    img->px = NULL;
    img->mapped = false;
    if (n < 54 || d[0] != 'B' || d[1] != 'M')
        return -1;
    uint32_t offset = rd32(d + 10), dib = rd32(d + 14);
    /* The info header must fit in what follows the 14-byte file header. n is at least 54 here, so
       n - 14 cannot wrap. */
    if (dib < 40 || dib > n - 14)
        return -1;
    int32_t w = (int32_t)rd32(d + 18), h = (int32_t)rd32(d + 22);
    unsigned bpp = rd16(d + 28);
    uint32_t compression = rd32(d + 30), colours = rd32(d + 46);
    /* A negative height marks the rows as stored top-down. */
    bool top_down = h < 0;
    if (h < 0) {
        /* INT32_MIN has no positive counterpart in int32_t, so it cannot be negated. */
        if (h == INT32_MIN)
            return -1;
        h = -h;
    }
    if (w <= 0 || h <= 0 || w > BMP_MAX_SIDE || h > BMP_MAX_SIDE)
        return -1;
    /* Uncompressed, or 32-bit with bit fields (taken as B G R X). */
    if (!(compression == 0 || (compression == 3 && bpp == 32)))
        return -1;
    if (bpp != 8 && bpp != 24 && bpp != 32)
        return -1;
    /* The palette follows the info header, with 4 bytes per entry in B G R order plus one unused
       byte. */
    const unsigned char *palette = d + 14 + dib;
    if (bpp == 8) {
        /* A count of 0, or one above 256, is taken as the full 256 entries. */
        if (colours == 0 || colours > 256)
            colours = 256;
        if ((size_t)(palette - d) + (size_t)colours * 4 > n)
            return -1;
    }
    /* Rows are padded to 4 bytes. At w = 5, an 8-bit row is (40 + 31) / 32 * 4 = 8 bytes and a
       24-bit row is 16 bytes. */
    size_t row = (((size_t)w * bpp + 31) / 32) * 4;
    if (offset > n || row * (size_t)h > n - offset)
        return -1;
    if (rgb_image_new(img, w, h) != 0)
        return -1;
    for (int y = 0; y < h; y++) {
        /* In a bottom-up file, the picture's row y is file row h - 1 - y. */
        const unsigned char *src = d + offset + (size_t)(top_down ? y : h - 1 - y) * row;
        unsigned char *dst = img->px + (size_t)y * (size_t)w * 3;
        for (int x = 0; x < w; x++) {
            const unsigned char *p;
            if (bpp == 8) {
                unsigned i = src[x];
                /* An index past the palette falls back to entry 0. */
                if (i >= colours)
                    i = 0;
                p = palette + (size_t)i * 4;
            } else {
                /* A 32-bit pixel uses only its first three bytes, and the fourth is skipped. */
                p = src + (size_t)x * (bpp / 8);
            }
            /* The file's B G R becomes R G B. */
            dst[3 * x] = p[2];
            dst[3 * x + 1] = p[1];
            dst[3 * x + 2] = p[0];
        }
    }
    return 0;
}
