#include "compose.h"

#include <math.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base64.h"
#include "bmp.h"
#include "font.h"
#include "images.h"

/* ---- the layouts ---- */

enum fmt { FMT_PLAIN, FMT_DATE, FMT_LIFE };
enum align { LEFT, CENTRE };

typedef struct {
    face_box_kind kind;
    int field;        /* value: the record member; else -1 */
    const char *text; /* title or label text */
    int x, y, w, h;
    int px, min_px;   /* nominal and smallest text size */
    int lines;        /* most lines a value may take */
    enum fmt fmt;
    enum align align;
} element;

#define TITLE(t, x, y, w, h, px) {BOX_TITLE, -1, (t), (x), (y), (w), (h), (px), (px), 1, FMT_PLAIN, LEFT}
#define HEADING(t, x, y, w, h, px) {BOX_TITLE, -1, (t), (x), (y), (w), (h), (px), 12, 1, FMT_PLAIN, CENTRE}
#define LABEL(t, x, y, w) {BOX_LABEL, -1, (t), (x), (y), (w), 18, 13, 13, 1, FMT_PLAIN, LEFT}
#define VALUE(f, x, y, w, h, px, min, lines, fmt) \
    {BOX_VALUE, (f), NULL, (x), (y), (w), (h), (px), (min), (lines), (fmt), LEFT}
#define PHOTO {BOX_PHOTO, F_PHOTOBASE64, NULL, 300, 40, 102, 126, 0, 0, 0, FMT_PLAIN, LEFT}
#define END {BOX_TITLE, -1, NULL, 0, 0, 0, 0, 0, 0, 0, FMT_PLAIN, LEFT}

static const element resident_front[] = {
    TITLE("居民身份证", 20, 8, 200, 18, 13),
    LABEL("姓名", 22, 40, 30),     VALUE(F_NAME, 66, 34, 224, 28, 20, 12, 1, FMT_PLAIN),
    LABEL("性别", 22, 76, 30),     VALUE(F_SEX, 66, 74, 44, 22, 16, 10, 1, FMT_PLAIN),
    LABEL("民族", 118, 76, 30),    VALUE(F_NATION, 162, 74, 128, 22, 16, 10, 1, FMT_PLAIN),
    LABEL("出生", 22, 108, 30),    VALUE(F_BORN, 66, 106, 224, 22, 16, 10, 1, FMT_DATE),
    LABEL("住址", 22, 140, 30),    VALUE(F_ADDRESS, 66, 138, 224, 72, 16, 11, 3, FMT_PLAIN),
    PHOTO,
    LABEL("公民身份号码", 22, 226, 84), VALUE(F_CARDNO, 110, 222, 300, 26, 20, 12, 1, FMT_PLAIN),
    END,
};

static const element resident_back[] = {
    TITLE("居民身份证", 20, 8, 200, 18, 13),
    HEADING("居民身份证", 64, 60, 300, 40, 26),
    LABEL("签发机关", 40, 164, 56), VALUE(F_POLICE, 104, 160, 300, 44, 16, 10, 2, FMT_PLAIN),
    LABEL("有效期限", 40, 214, 56), VALUE(F_USERLIFEB, 104, 212, 300, 22, 16, 10, 1, FMT_LIFE),
    END,
};

static const element foreign_front[] = {
    TITLE("外国人永久居留身份证", 20, 8, 240, 18, 13),
    LABEL("中文姓名", 22, 38, 56), VALUE(F_NAME, 84, 34, 206, 26, 18, 11, 1, FMT_PLAIN),
    LABEL("英文姓名", 22, 68, 56), VALUE(F_ENGNAME, 84, 66, 206, 44, 14, 9, 2, FMT_PLAIN),
    LABEL("性别", 22, 118, 56),    VALUE(F_SEX, 84, 116, 44, 22, 16, 10, 1, FMT_PLAIN),
    LABEL("国籍", 136, 118, 30),   VALUE(F_NATION, 172, 116, 118, 22, 16, 10, 1, FMT_PLAIN),
    LABEL("出生日期", 22, 150, 56), VALUE(F_BORN, 84, 148, 206, 22, 16, 10, 1, FMT_DATE),
    PHOTO,
    LABEL("证件号码", 22, 226, 56), VALUE(F_CARDNO, 84, 222, 320, 26, 20, 12, 1, FMT_PLAIN),
    END,
};

static const element foreign_back[] = {
    TITLE("外国人永久居留身份证", 20, 8, 240, 18, 13),
    HEADING("外国人永久居留身份证", 64, 60, 300, 40, 24),
    LABEL("签发机关", 40, 152, 56), VALUE(F_POLICE, 104, 150, 300, 22, 16, 10, 1, FMT_PLAIN),
    LABEL("有效期限", 40, 184, 56), VALUE(F_USERLIFEB, 104, 182, 300, 22, 16, 10, 1, FMT_LIFE),
    LABEL("证件版本", 40, 216, 56), VALUE(F_CERTVOL, 104, 214, 300, 22, 16, 10, 1, FMT_PLAIN),
    END,
};

static const element hkmt_front[] = {
    TITLE("港澳台居民居住证", 20, 8, 200, 18, 13),
    LABEL("姓名", 22, 40, 30),     VALUE(F_NAME, 66, 34, 224, 28, 20, 12, 1, FMT_PLAIN),
    LABEL("性别", 22, 76, 30),     VALUE(F_SEX, 66, 74, 224, 22, 16, 10, 1, FMT_PLAIN),
    LABEL("出生", 22, 108, 30),    VALUE(F_BORN, 66, 106, 224, 22, 16, 10, 1, FMT_DATE),
    LABEL("住址", 22, 140, 30),    VALUE(F_ADDRESS, 66, 138, 224, 72, 16, 11, 3, FMT_PLAIN),
    PHOTO,
    LABEL("公民身份号码", 22, 226, 84), VALUE(F_CARDNO, 110, 222, 300, 26, 20, 12, 1, FMT_PLAIN),
    END,
};

static const element hkmt_back[] = {
    TITLE("港澳台居民居住证", 20, 8, 200, 18, 13),
    HEADING("港澳台居民居住证", 64, 50, 300, 40, 26),
    LABEL("签发机关", 40, 114, 56), VALUE(F_POLICE, 104, 110, 300, 44, 16, 10, 2, FMT_PLAIN),
    LABEL("有效期限", 40, 164, 56), VALUE(F_USERLIFEB, 104, 162, 300, 22, 16, 10, 1, FMT_LIFE),
    LABEL("通行证号码", 40, 196, 70), VALUE(F_PASSID, 118, 194, 286, 22, 16, 10, 1, FMT_PLAIN),
    LABEL("签发次数", 40, 228, 56), VALUE(F_ISSUESTIMES, 104, 226, 300, 22, 16, 10, 1, FMT_PLAIN),
    END,
};

static const element *layout_of(const char *card_type, int back) {
    if (card_type && strcmp(card_type, "I") == 0)
        return back ? foreign_back : foreign_front;
    if (card_type && strcmp(card_type, "J") == 0)
        return back ? hkmt_back : hkmt_front;
    return back ? resident_back : resident_front;
}

size_t compose_layout(const char *card_type, int back, face_box *out, size_t cap) {
    size_t n = 0;
    for (const element *e = layout_of(card_type, back); e->text || e->kind != BOX_TITLE; e++, n++)
        if (n < cap)
            out[n] = (face_box){e->kind, e->field, e->x, e->y, e->w, e->h};
    return n;
}

/* ---- drawing ---- */

static const rgb paper_top = {246, 248, 251}, paper_bottom = {234, 240, 246};
static const rgb frame = {196, 206, 220}, label_ink = {92, 102, 120}, value_ink = {28, 34, 46};
static const rgb heading_ink = {120, 132, 152}, photo_paper = {226, 233, 242};
static const rgb copy_ink = {200, 36, 36};
enum { COPY_ALPHA = 72, COPY_PX = 19 };
static const char copy_text[] = "复印件 · 仅供核验";

typedef struct {
    rgb_image *img;
    rgb col;
    int alpha; /* 0..255, applied to the glyph's coverage */
} paint;

static void plot_paint(void *ctx, int x, int y, int coverage) {
    paint *p = ctx;
    rgb_blend(p->img, x, y, p->col, coverage * p->alpha / 255);
}

static void set_pixel(rgb_image *img, int x, int y, rgb col) {
    unsigned char *p = img->px + ((size_t)y * (size_t)img->w + (size_t)x) * 3;
    p[0] = col.r;
    p[1] = col.g;
    p[2] = col.b;
}

static void fill(rgb_image *img, int x0, int y0, int w, int h, rgb col) {
    int xs = x0 < 0 ? 0 : x0, xe = x0 + w > img->w ? img->w : x0 + w;
    int ys = y0 < 0 ? 0 : y0, ye = y0 + h > img->h ? img->h : y0 + h;
    if (xs >= xe || ys >= ye)
        return;
    for (int x = xs; x < xe; x++)
        set_pixel(img, x, ys, col);
    const unsigned char *first = img->px + ((size_t)ys * (size_t)img->w + (size_t)xs) * 3;
    for (int y = ys + 1; y < ye; y++)
        memcpy(img->px + ((size_t)y * (size_t)img->w + (size_t)xs) * 3, first, (size_t)(xe - xs) * 3);
}

static void background(rgb_image *img) {
    for (int y = 0; y < img->h; y++) {
        rgb c = {(unsigned char)(paper_top.r + (paper_bottom.r - paper_top.r) * y / (img->h - 1)),
                 (unsigned char)(paper_top.g + (paper_bottom.g - paper_top.g) * y / (img->h - 1)),
                 (unsigned char)(paper_top.b + (paper_bottom.b - paper_top.b) * y / (img->h - 1))};
        fill(img, 0, y, img->w, 1, c);
    }
    /* A thin frame with rounded corners; outside it stays white. */
    const int r = 14;
    fill(img, r, 0, img->w - 2 * r, 1, frame);
    fill(img, r, img->h - 1, img->w - 2 * r, 1, frame);
    fill(img, 0, r, 1, img->h - 2 * r, frame);
    fill(img, img->w - 1, r, 1, img->h - 2 * r, frame);
    for (int y = 0; y < r; y++)
        for (int x = 0; x < r; x++) {
            int d2 = (r - x) * (r - x) + (r - y) * (r - y);
            if (d2 <= (r - 1) * (r - 1))
                continue;
            rgb c = d2 > r * r ? (rgb){255, 255, 255} : frame;
            set_pixel(img, x, y, c);
            set_pixel(img, img->w - 1 - x, y, c);
            set_pixel(img, x, img->h - 1 - y, c);
            set_pixel(img, img->w - 1 - x, img->h - 1 - y, c);
        }
}

/* Where a line may break: anywhere but inside a run of Latin letters and
 * digits. Greedy: returns the length of the first line of s[0..n) that fits
 * w pixels (at least one character). */
static size_t line_fit(font_set *fs, const char *s, size_t n, int w, int px) {
    size_t i = 0, brk = 0;
    uint32_t prev = 0;
    int width = 0;
    while (i < n) {
        uint32_t cp;
        size_t len = utf8_next(s + i, n - i, &cp);
        bool word = cp < 0x80 && cp != ' ';
        bool prev_word = i > 0 && prev < 0x80 && prev != ' ';
        if (i > 0 && !(word && prev_word))
            brk = i;
        width += font_text(fs, s + i, len, 0, 0, px, NULL, NULL);
        if (width > w && cp != ' ')
            return i == 0 ? len : (brk > 0 ? brk : i);
        prev = cp;
        i += len;
    }
    return n;
}

enum { MAX_LINES = 4 };

typedef struct {
    size_t start[MAX_LINES], len[MAX_LINES];
    int count;
    bool cut; /* text was left over */
} wrapped;

static void wrap(font_set *fs, const char *s, size_t n, int w, int px, int max_lines, wrapped *out) {
    out->count = 0;
    out->cut = false;
    size_t at = 0;
    while (at < n && s[at] == ' ')
        at++;
    while (at < n) {
        if (out->count == max_lines) {
            out->cut = true;
            return;
        }
        size_t len = line_fit(fs, s + at, n - at, w, px);
        size_t shown = len;
        while (shown > 0 && s[at + shown - 1] == ' ')
            shown--;
        out->start[out->count] = at;
        out->len[out->count] = shown;
        out->count++;
        at += len;
        while (at < n && s[at] == ' ')
            at++;
    }
}

static int line_height(int px) { return px * 5 / 4; }
static int ascent(int px) { return (px * 88 + 50) / 100; }

/* Draws text into the element's box at the largest size from px down to
 * min_px at which it fits; at the smallest size lines beyond the box's are
 * left out. */
static void draw_in_box(font_set *fs, rgb_image *img, const element *e, const char *s, rgb col) {
    size_t n = strlen(s);
    if (n == 0)
        return;
    wrapped w;
    int px = e->px;
    for (;; px--) {
        int lines = e->lines;
        while (lines > 1 && (lines - 1) * line_height(px) + px + 2 > e->h)
            lines--;
        wrap(fs, s, n, e->w, px, lines, &w);
        bool wide = false;
        for (int i = 0; i < w.count; i++)
            wide = wide || font_text(fs, s + w.start[i], w.len[i], 0, 0, px, NULL, NULL) > e->w;
        if ((!w.cut && !wide) || px <= e->min_px)
            break;
    }
    /* One line sits in the middle of its box; more begin at the top, where
     * the label is. */
    int top = e->y + (e->lines > 1 ? 3 : (e->h - px) / 2);
    paint p = {img, col, 255};
    for (int i = 0; i < w.count; i++) {
        int x = e->x;
        if (e->align == CENTRE)
            x += (e->w - font_text(fs, s + w.start[i], w.len[i], 0, 0, px, NULL, NULL)) / 2;
        font_text(fs, s + w.start[i], w.len[i], x, top + i * line_height(px) + ascent(px), px,
                  plot_paint, &p);
    }
}

static bool digits(const char *s, size_t n) {
    if (strlen(s) != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

/* "19900307" as "1990 年 3 月 7 日"; another text as it is. */
static void format_date(const char *s, char *out, size_t cap) {
    if (!digits(s, 8)) {
        snprintf(out, cap, "%s", s);
        return;
    }
    int m = (s[4] - '0') * 10 + (s[5] - '0'), d = (s[6] - '0') * 10 + (s[7] - '0');
    snprintf(out, cap, "%.4s 年 %d 月 %d 日", s, m, d);
}

/* "20200315" as "2020.03.15"; another text (长期) as it is. */
static void dotted(const char *s, char *out, size_t cap) {
    if (digits(s, 8))
        snprintf(out, cap, "%.4s.%.2s.%.2s", s, s + 4, s + 6);
    else
        snprintf(out, cap, "%s", s);
}

static const char *value_of(const record *r, int field) {
    const char *v = field >= 0 ? r->values[field] : NULL;
    return v ? v : "";
}

static void value_text(const record *r, const element *e, char *out, size_t cap) {
    const char *v = value_of(r, e->field);
    if (e->fmt == FMT_DATE) {
        format_date(v, out, cap);
    } else if (e->fmt == FMT_LIFE) {
        char b[96], end[96];
        dotted(value_of(r, F_USERLIFEB), b, sizeof b);
        dotted(value_of(r, F_USERLIFEE), end, sizeof end);
        if (b[0] || end[0])
            snprintf(out, cap, "%s - %s", b, end);
        else
            out[0] = '\0';
    } else {
        snprintf(out, cap, "%s", v);
    }
}

/* Scales src into the box, keeping its proportions, centred. */
static void place_photo(rgb_image *img, const element *e, const rgb_image *src) {
    fill(img, e->x, e->y, e->w, e->h, photo_paper);
    int w = e->w, h = src->h * e->w / src->w;
    if (h > e->h) {
        h = e->h;
        w = src->w * e->h / src->h;
    }
    if (w < 1)
        w = 1;
    if (h < 1)
        h = 1;
    int ox = e->x + (e->w - w) / 2, oy = e->y + (e->h - h) / 2;
    for (int y = 0; y < h; y++) {
        int sy0 = y * src->h / h, sy1 = (y + 1) * src->h / h;
        if (sy1 <= sy0)
            sy1 = sy0 + 1;
        for (int x = 0; x < w; x++) {
            int sx0 = x * src->w / w, sx1 = (x + 1) * src->w / w;
            if (sx1 <= sx0)
                sx1 = sx0 + 1;
            unsigned long sum[3] = {0, 0, 0}, count = 0;
            for (int sy = sy0; sy < sy1; sy++)
                for (int sx = sx0; sx < sx1; sx++) {
                    const unsigned char *p = src->px + ((size_t)sy * (size_t)src->w + (size_t)sx) * 3;
                    sum[0] += p[0], sum[1] += p[1], sum[2] += p[2], count++;
                }
            rgb c = {(unsigned char)(sum[0] / count), (unsigned char)(sum[1] / count),
                     (unsigned char)(sum[2] / count)};
            set_pixel(img, ox + x, oy + y, c);
        }
    }
}

/* The photo of the record as a picture: its BMP, or the silhouette. */
static int photo_picture(const record *r, rgb_image *out) {
    const char *b64 = value_of(r, F_PHOTOBASE64);
    if (b64[0]) {
        size_t n;
        unsigned char *bmp = base64_decode(b64, strlen(b64), &n);
        if (bmp) {
            int rc = bmp_decode(bmp, n, out);
            free(bmp);
            if (rc == 0)
                return 0;
        }
    }
    return image_photo_picture(out);
}

/* The copy marking: the text, rotated, three times along the diagonal. It
 * is rendered and turned once, into a coverage map that every face then
 * takes in three places. */
typedef struct {
    int w, h;             /* the turned text's bounding box */
    unsigned char *cover; /* w * h coverages, 0..255 */
} marking;

static void plot_mask(void *ctx, int x, int y, int coverage) {
    rgb_image *m = ctx; /* only the red channel is used */
    if (x >= 0 && y >= 0 && x < m->w && y < m->h)
        m->px[((size_t)y * (size_t)m->w + (size_t)x) * 3] = (unsigned char)coverage;
}

static const int marking_centres[][2] = {{112, 74}, {214, 135}, {316, 196}};

static int copy_marking_new(font_set *fs, marking *out) {
    out->cover = NULL;
    int tw = font_text(fs, copy_text, strlen(copy_text), 0, 0, COPY_PX, NULL, NULL);
    rgb_image mask;
    if (rgb_image_new(&mask, tw + 4, COPY_PX * 3 / 2) != 0)
        return -1;
    font_text(fs, copy_text, strlen(copy_text), 2, ascent(COPY_PX) + 2, COPY_PX, plot_mask, &mask);
    const double angle = -20.0 * 3.14159265358979 / 180.0, c = cos(angle), s = sin(angle);
    /* The map's pixel (i, j) is (i - reach, j - reach) from a centre. */
    int reach = (mask.w + mask.h) / 2 + 2;
    out->w = out->h = 2 * reach + 1;
    out->cover = calloc((size_t)out->w * (size_t)out->h, 1);
    if (!out->cover) {
        rgb_image_free(&mask);
        return -1;
    }
    for (int j = 0; j < out->h; j++)
        for (int i = 0; i < out->w; i++) {
            /* Back into the mask: rotate by -angle about the centre. */
            double dx = i - reach, dy = j - reach;
            double fx = dx * c + dy * s + mask.w / 2, fy = -dx * s + dy * c + mask.h / 2;
            if (fx < 0 || fy < 0 || fx >= mask.w || fy >= mask.h)
                continue;
            out->cover[(size_t)j * (size_t)out->w + (size_t)i] =
                mask.px[((size_t)(int)fy * (size_t)mask.w + (size_t)(int)fx) * 3];
        }
    rgb_image_free(&mask);
    return 0;
}

static void copy_marking(const marking *m, rgb_image *img) {
    int reach = m->w / 2;
    for (size_t k = 0; k < sizeof marking_centres / sizeof marking_centres[0]; k++)
        for (int j = 0; j < m->h; j++)
            for (int i = 0; i < m->w; i++) {
                int cov = m->cover[(size_t)j * (size_t)m->w + (size_t)i];
                if (cov)
                    rgb_blend(img, marking_centres[k][0] - reach + i, marking_centres[k][1] - reach + j,
                              copy_ink, cov * COPY_ALPHA / 255);
            }
}

/* Draws one face of the card onto img (FACE_WIDTH x FACE_HEIGHT) with the
 * copy marking. Returns 0, or -1 when out of memory. */
static int draw_face(font_set *fs, const record *r, int back, const marking *mark,
                     rgb_image *img) {
    background(img);
    for (const element *e = layout_of(value_of(r, F_CARDTYPE), back); e->text || e->kind != BOX_TITLE;
         e++) {
        char text[1024];
        switch (e->kind) {
        case BOX_TITLE:
            draw_in_box(fs, img, e, e->text, e->align == CENTRE ? heading_ink : label_ink);
            break;
        case BOX_LABEL:
            draw_in_box(fs, img, e, e->text, label_ink);
            break;
        case BOX_VALUE:
            value_text(r, e, text, sizeof text);
            draw_in_box(fs, img, e, text, value_ink);
            break;
        case BOX_PHOTO: {
            rgb_image photo;
            if (photo_picture(r, &photo) != 0)
                return -1;
            place_photo(img, e, &photo);
            rgb_image_free(&photo);
            break;
        }
        }
    }
    copy_marking(mark, img);
    return 0;
}

/* Both faces into faces' pictures. They are what the reply's files are
 * made from as they are written out: a short run pays for fresh memory more
 * than for drawing, so neither the files nor their Base64 text are held. */
static int draw_faces(font_set *fs, const record *r, card_faces *faces) {
    marking mark;
    if (copy_marking_new(fs, &mark) != 0)
        return -1;
    int rc = 0;
    for (int back = 0; back < 2 && rc == 0; back++) {
        rgb_image *img = back ? &faces->back : &faces->front;
        rc = rgb_image_new(img, FACE_WIDTH, FACE_HEIGHT);
        if (rc == 0)
            rc = draw_face(fs, r, back, &mark, img);
    }
    free(mark.cover);
    return rc;
}

static void add_note(card_faces *faces, const record *r, const char *note) {
    const char *old = value_of(r, F_ERRMSG);
    if (old[0])
        snprintf(faces->errmsg, sizeof faces->errmsg, "%s; %s", old, note);
    else
        snprintf(faces->errmsg, sizeof faces->errmsg, "%s", note);
}

void compose_card_faces(const char *font_path, const char *fallbacks, record *r,
                        card_faces *faces) {
    memset(faces, 0, sizeof *faces);
    char why[512], note[640];
    font_set *fs = font_open(font_path, fallbacks, why, sizeof why);
    if (fs && draw_faces(fs, r, faces) == 0) {
        const uint32_t *chars;
        size_t missing = font_missing(fs, &chars);
        if (missing > 0) {
            int at = snprintf(note, sizeof note, "卡面图像中有%zu个字符无法显示，已以方框代替:", missing);
            for (size_t i = 0; i < missing && i < FONT_MAX_MISSING && at > 0 && (size_t)at < sizeof note;
                 i++)
                at += snprintf(note + at, sizeof note - (size_t)at, " U+%04X", (unsigned)chars[i]);
            add_note(faces, r, note);
            r->values[F_ERRMSG] = faces->errmsg;
        }
        font_close(fs);
        return;
    }
    if (fs)
        snprintf(why, sizeof why, "内存不足");
    font_close(fs);
    card_faces_free(faces);
    r->values[F_FRONTIMG] = NULL;
    r->values[F_BACKIMG] = NULL;
    snprintf(note, sizeof note, "卡面图像未生成(%s)，frontImg和backImg为空", why);
    add_note(faces, r, note);
    r->values[F_ERRMSG] = faces->errmsg;
}

void card_faces_free(card_faces *faces) {
    rgb_image_free(&faces->front);
    rgb_image_free(&faces->back);
}

bool card_faces_drawn(const card_faces *faces) { return faces->front.px && faces->back.px; }

void compose_for_settings(const reader_settings *s, record *r, card_faces *faces) {
    memset(faces, 0, sizeof *faces);
    if (s->card_images && r->values[F_CODE] && strcmp(r->values[F_CODE], "0") == 0)
        compose_card_faces(s->card_font, s->card_font_fallback, r, faces);
}
