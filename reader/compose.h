/* The card's faces composed from what was read: front and back as 428x270
 * 24-bit BMP files (85.6 x 54 mm at 127 dpi), Base64, for the reply's
 * frontImg and backImg. Each card layout (resident card, foreign permanent
 * resident card, Hong Kong/Macao/Taiwan residence permit) has its own
 * arrangement. The design is this tool's own, not the card's artwork, and
 * every face carries a semi-transparent "copy" marking so that a composed
 * image cannot pass for the card itself.
 *
 * Composition never changes the outcome of a read: when it fails (no font,
 * no memory) both images stay empty and errmsg says why; characters that no
 * font has are drawn as boxes and named in errmsg. */
#ifndef CORVELLE_READER_COMPOSE_H
#define CORVELLE_READER_COMPOSE_H

#include <stdbool.h>
#include <stddef.h>

#include "bmp.h"
#include "reply.h"
#include "settings.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    FACE_WIDTH = 428,
    FACE_HEIGHT = 270,
    FACE_PIXELS_PER_METRE = 5000, /* 127 dpi */
};

typedef enum { BOX_TITLE, BOX_LABEL, BOX_VALUE, BOX_PHOTO } face_box_kind;

/* A box of a face's design: everything drawn in ink lies in one. */
typedef struct {
    face_box_kind kind;
    int field; /* the record member shown (F_NAME, ...), or -1 */
    int x, y, w, h;
} face_box;

/* The boxes of the front (back = 0) or back face of a card of this
 * CardType ("", "I" or "J"; another counts as ""). Fills up to cap boxes and
 * returns how many there are. */
size_t compose_layout(const char *card_type, int back, face_box *out, size_t cap);

typedef struct {
    rgb_image front, back; /* the faces drawn; px NULL: none */
    char errmsg[1024];     /* the record's errmsg with the composer's note */
} card_faces;

/* Composes both faces of the card in r (a successful read) with the font at
 * font_path and the fallbacks (paths separated by ':') into faces, and
 * points r's errmsg into faces when there is something to say. r's photo,
 * when it holds a BMP, goes on the front; otherwise a neutral silhouette
 * does. The faces are not members of r: the reply writes them last as the
 * Base64 of their BMP files (FACE_PIXELS_PER_METRE; bmp_base64_stream), for
 * frontImg and backImg. */
void compose_card_faces(const char *font_path, const char *fallbacks, record *r,
                        card_faces *faces);
void card_faces_free(card_faces *faces);

/* True when both faces were drawn. */
bool card_faces_drawn(const card_faces *faces);

/* compose_card_faces with the settings' fonts, when the settings ask for
 * card images (card_images) and r is a card that was read (code "0"). */
void compose_for_settings(const reader_settings *s, record *r, card_faces *faces);

#ifdef __cplusplus
}
#endif

#endif
