#include "font.h"

#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

struct font_set {
    FT_Library lib;
    FT_Face faces[1 + FONT_MAX_FALLBACKS]; /* [0]: the primary font; NULL: not opened (yet) */
    void *files[1 + FONT_MAX_FALLBACKS];   /* each face's font file, mapped */
    size_t sizes[1 + FONT_MAX_FALLBACKS];
    char *paths[1 + FONT_MAX_FALLBACKS];
    bool tried[1 + FONT_MAX_FALLBACKS];
    int px[1 + FONT_MAX_FALLBACKS]; /* the size each face is set to; 0: none yet */
    int count;
    uint32_t missing[FONT_MAX_MISSING];
    size_t missing_count;
};

static uint32_t be32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static unsigned be16(const unsigned char *p) { return (unsigned)p[0] << 8 | p[1]; }

/* The font file in memory: n bytes at p. */
typedef struct {
    const unsigned char *p;
    size_t n;
} bytes;

static bool has(const bytes *b, size_t at, size_t len) { return at <= b->n && len <= b->n - at; }

/* True when a family name (name id 1) of the font whose table directory is
 * at dir ends in " SC". Reads only the name table: opening each face of a
 * large collection with FreeType to look at its name costs milliseconds. */
static bool family_is_sc(const bytes *f, size_t dir) {
    if (!has(f, dir, 12))
        return false;
    unsigned tables = be16(f->p + dir + 4);
    size_t name_at = 0, name_len = 0;
    for (unsigned i = 0; i < tables && i < 64; i++) {
        size_t rec = dir + 12 + 16 * (size_t)i;
        if (!has(f, rec, 16))
            return false;
        if (memcmp(f->p + rec, "name", 4) == 0) {
            name_at = be32(f->p + rec + 8);
            name_len = be32(f->p + rec + 12);
        }
    }
    if (name_at == 0 || name_len < 6 || !has(f, name_at, name_len))
        return false;
    const unsigned char *t = f->p + name_at;
    unsigned count = be16(t + 2), strings = be16(t + 4);
    for (unsigned i = 0; i < count && 6 + 12 * (size_t)(i + 1) <= name_len; i++) {
        const unsigned char *r = t + 6 + 12 * i;
        unsigned platform = be16(r), id = be16(r + 6), len = be16(r + 8), off = be16(r + 10);
        if (id != 1 || (size_t)strings + off + len > name_len)
            continue;
        const unsigned char *str = t + strings + off;
        if (platform == 3 && len >= 6 && memcmp(str + len - 6, "\0 \0S\0C", 6) == 0)
            return true;
        if (platform == 1 && len >= 3 && memcmp(str + len - 3, " SC", 3) == 0)
            return true;
    }
    return false;
}

/* The face to use in a font collection: the first whose family is for
 * Simplified Chinese, else the first. A single font: 0. */
static long pick_face(const bytes *f) {
    if (!has(f, 0, 12) || memcmp(f->p, "ttcf", 4) != 0)
        return 0;
    uint32_t n = be32(f->p + 8);
    for (uint32_t i = 0; i < n && i < 64 && has(f, 12 + 4 * (size_t)i, 4); i++)
        if (family_is_sc(f, be32(f->p + 12 + 4 * (size_t)i)))
            return (long)i;
    return 0;
}

/* Opens font i of the set: the file is mapped once, read for the face to
 * take, and handed to FreeType as it lies in memory. */
static FT_Error open_face(font_set *fs, int i, const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FT_Err_Cannot_Open_Resource;
    struct stat st;
    void *map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        map = mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return FT_Err_Cannot_Open_Resource;
    bytes file = {map, (size_t)st.st_size};
    FT_Face f;
    FT_Error e = FT_New_Memory_Face(fs->lib, file.p, (FT_Long)file.n, pick_face(&file), &f);
    if (!e && !FT_IS_SCALABLE(f)) {
        FT_Done_Face(f);
        e = FT_Err_Invalid_File_Format;
    }
    if (e) {
        munmap(map, file.n);
        return e;
    }
    fs->faces[i] = f;
    fs->files[i] = map;
    fs->sizes[i] = file.n;
    return 0;
}

static const char *ft_reason(FT_Error e) {
    const char *s = FT_Error_String(e);
    return s ? s : "FreeType error";
}

font_set *font_open(const char *path, const char *fallbacks, char *why, size_t why_len) {
    font_set *fs = calloc(1, sizeof *fs);
    if (!fs) {
        snprintf(why, why_len, "内存不足");
        return NULL;
    }
    struct stat st;
    if (!path || !path[0]) {
        snprintf(why, why_len, "未配置字体(reader.conf的card_font)");
        free(fs);
        return NULL;
    }
    if (stat(path, &st) != 0) {
        snprintf(why, why_len, "字体文件 %s 无法打开: %s", path, strerror(errno));
        free(fs);
        return NULL;
    }
    FT_Error e = FT_Init_FreeType(&fs->lib);
    if (e) {
        snprintf(why, why_len, "FreeType 无法启动: %s", ft_reason(e));
        free(fs);
        return NULL;
    }
    if ((e = open_face(fs, 0, path)) != 0) {
        snprintf(why, why_len, "字体文件 %s 无法使用: %s", path, ft_reason(e));
        font_close(fs);
        return NULL;
    }
    fs->tried[0] = true;
    fs->count = 1;
    const char *p = fallbacks ? fallbacks : "";
    while (*p && fs->count < 1 + FONT_MAX_FALLBACKS) {
        const char *end = strchr(p, ':');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n > 0) {
            if (!(fs->paths[fs->count] = strndup(p, n))) {
                snprintf(why, why_len, "内存不足");
                font_close(fs);
                return NULL;
            }
            fs->count++;
        }
        p += n;
        if (*p == ':')
            p++;
    }
    return fs;
}

void font_close(font_set *fs) {
    if (!fs)
        return;
    for (int i = 0; i < 1 + FONT_MAX_FALLBACKS; i++) {
        if (fs->faces[i])
            FT_Done_Face(fs->faces[i]);
        if (fs->files[i])
            munmap(fs->files[i], fs->sizes[i]);
        free(fs->paths[i]);
    }
    if (fs->lib)
        FT_Done_FreeType(fs->lib);
    free(fs);
}

size_t font_missing(const font_set *fs, const uint32_t **chars) {
    *chars = fs->missing;
    return fs->missing_count;
}

size_t utf8_next(const char *s, size_t n, uint32_t *cp) {
    const unsigned char *u = (const unsigned char *)s;
    size_t len;
    uint32_t c, min;
    if (u[0] < 0x80) {
        *cp = u[0];
        return 1;
    } else if ((u[0] & 0xE0) == 0xC0) {
        len = 2, c = u[0] & 0x1F, min = 0x80;
    } else if ((u[0] & 0xF0) == 0xE0) {
        len = 3, c = u[0] & 0x0F, min = 0x800;
    } else if ((u[0] & 0xF8) == 0xF0) {
        len = 4, c = u[0] & 0x07, min = 0x10000;
    } else {
        *cp = 0xFFFD;
        return 1;
    }
    if (len > n) {
        *cp = 0xFFFD;
        return 1;
    }
    for (size_t i = 1; i < len; i++) {
        if ((u[i] & 0xC0) != 0x80) {
            *cp = 0xFFFD;
            return 1;
        }
        c = c << 6 | (u[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        *cp = 0xFFFD;
        return 1;
    }
    *cp = c;
    return len;
}

/* The face that has a glyph for cp, opening fallbacks as needed; NULL when
 * none has. */
static int face_for(font_set *fs, uint32_t cp, FT_UInt *glyph) {
    for (int i = 0; i < fs->count; i++) {
        if (!fs->tried[i]) {
            fs->tried[i] = true;
            open_face(fs, i, fs->paths[i]); /* a missing fallback is no error */
        }
        if (fs->faces[i] && (*glyph = FT_Get_Char_Index(fs->faces[i], cp)) != 0)
            return i;
    }
    return -1;
}

static void note_missing(font_set *fs, uint32_t cp) {
    for (size_t i = 0; i < fs->missing_count && i < FONT_MAX_MISSING; i++)
        if (fs->missing[i] == cp)
            return;
    if (fs->missing_count < FONT_MAX_MISSING)
        fs->missing[fs->missing_count] = cp;
    fs->missing_count++;
}

/* A character that no font has: the outline of a box, as wide as a
 * half em and as tall as the capitals. */
static int draw_box(int x, int y, int px, font_plot plot, void *ctx) {
    int w = px * 3 / 5, h = px * 4 / 5, t = px >= 20 ? 2 : 1;
    if (plot) {
        int x0 = x + px / 10, y0 = y - h;
        for (int yy = y0; yy < y; yy++)
            for (int xx = x0; xx < x0 + w; xx++)
                if (yy < y0 + t || yy >= y - t || xx < x0 + t || xx >= x0 + w - t)
                    plot(ctx, xx, yy, 255);
    }
    return w + px / 5;
}

static void blit(const FT_Bitmap *b, int left, int top, font_plot plot, void *ctx) {
    for (unsigned row = 0; row < b->rows; row++) {
        const unsigned char *src = b->buffer + (long)row * b->pitch;
        for (unsigned col = 0; col < b->width; col++) {
            int cov;
            if (b->pixel_mode == FT_PIXEL_MODE_MONO)
                cov = (src[col / 8] >> (7 - col % 8) & 1) ? 255 : 0;
            else
                cov = src[col];
            if (cov > 0)
                plot(ctx, left + (int)col, top + (int)row, cov);
        }
    }
}

int font_text(font_set *fs, const char *text, size_t len, int x, int y, int px, font_plot plot,
              void *ctx) {
    int pen = x;
    size_t i = 0;
    while (i < len) {
        uint32_t cp;
        i += utf8_next(text + i, len - i, &cp);
        if (cp == '\n' || cp == '\r' || cp == '\t')
            cp = ' ';
        FT_UInt glyph = 0;
        int which = face_for(fs, cp, &glyph);
        if (which < 0) {
            if (cp == ' ') {
                pen += px / 3;
                continue;
            }
            note_missing(fs, cp);
            pen += draw_box(pen, y, px, plot, ctx);
            continue;
        }
        /* Unhinted: at these sizes hinting changes little and costs much. */
        const FT_Int32 load = FT_LOAD_NO_BITMAP | FT_LOAD_NO_HINTING;
        FT_Face face = fs->faces[which];
        if (fs->px[which] != px) {
            if (FT_Set_Pixel_Sizes(face, 0, (FT_UInt)px) != 0) {
                fs->px[which] = 0;
                note_missing(fs, cp);
                pen += draw_box(pen, y, px, plot, ctx);
                continue;
            }
            fs->px[which] = px;
        }
        if (!plot) {
            FT_Fixed advance;
            if (FT_Get_Advance(face, glyph, load, &advance) == 0) {
                pen += (int)((advance + 0x8000) >> 16);
                continue;
            }
        }
        if (FT_Load_Glyph(face, glyph, load | (plot ? FT_LOAD_RENDER : 0)) != 0) {
            note_missing(fs, cp);
            pen += draw_box(pen, y, px, plot, ctx);
            continue;
        }
        FT_GlyphSlot g = face->glyph;
        if (plot)
            blit(&g->bitmap, pen + g->bitmap_left, y - g->bitmap_top, plot, ctx);
        pen += (int)((g->linearHoriAdvance + 0x8000) >> 16);
    }
    return pen - x;
}
