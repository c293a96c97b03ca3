/* Text for the card faces through FreeType: a primary font and a list of
 * fallback fonts, tried in order for each character the fonts before them
 * lack. The primary font must open; fallbacks that are missing are skipped,
 * and each is opened only when a character needs it. A character that no
 * font has is drawn as a box outline, never left out, and remembered so the
 * reply can say which characters could not be drawn. In a font collection
 * (.ttc) the face for Simplified Chinese is taken when there is one. */
#ifndef CORVELLE_READER_FONT_H
#define CORVELLE_READER_FONT_H

#include <stddef.h>
#include <stdint.h>

#include "bmp.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { FONT_MAX_FALLBACKS = 8, FONT_MAX_MISSING = 8 };

typedef struct font_set font_set;

/* Opens the primary font at path and notes the fallbacks (a list of paths
 * separated by ':'; NULL or "" for none). Returns NULL with the reason in
 * why when the primary font cannot be used or memory runs out. */
font_set *font_open(const char *path, const char *fallbacks, char *why, size_t why_len);
void font_close(font_set *fs);

/* Receives the coverage (1..255) of each pixel of the text. */
typedef void (*font_plot)(void *ctx, int x, int y, int coverage);

/* Draws UTF-8 text[0..len) at a pixel size with its baseline at y and its
 * left edge at x; returns the advance in pixels. With plot NULL nothing is
 * drawn (a measure). Bytes that are not UTF-8 stand for U+FFFD. */
int font_text(font_set *fs, const char *text, size_t len, int x, int y, int px, font_plot plot,
              void *ctx);

/* How many characters no font could draw (each counted once), and the first
 * FONT_MAX_MISSING of them. */
size_t font_missing(const font_set *fs, const uint32_t **chars);

/* Decodes one UTF-8 character of s[0..n) into *cp; returns its length
 * (1 for a byte that is not UTF-8, which gives U+FFFD). */
size_t utf8_next(const char *s, size_t n, uint32_t *cp);

#ifdef __cplusplus
}
#endif

#endif
