/* Decoding what the SAM returns: the 256 bytes of text of the fixed
 * information (UTF-16LE, three layouts told apart by the type mark), the
 * fingerprint records and the SAM's management information (its id).
 * README.md documents each layout. */
#ifndef CORVELLE_READER_CARDINFO_H
#define CORVELLE_READER_CARDINFO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CARD_TEXT_LEN = 256,
    CARD_PHOTO_LEN = 1024,
    CARD_TYPE_MARK_AT = 248, /* byte offset of the type mark in the text */
    FP_RECORD_LEN = 512,
};

typedef enum {
    CARD_RESIDENT,      /* resident identity card: no type mark */
    CARD_FOREIGN,       /* foreign permanent resident card: mark "I" */
    CARD_HKMT,          /* residence permit for Hong Kong, Macao and Taiwan residents: mark "J" */
    CARD_UNKNOWN_TYPE,  /* another mark; only card_type is filled */
} card_kind;

/* UTF-8 texts, "" when the layout has no such field. */
typedef struct {
    char name[192], sex[32], nation[96], born[64], address[320], cardno[128], police[128],
        life_begin[64], life_end[64], card_type[16], eng_name[384], cert_vol[32], pass_id[64],
        issues[32];
} card_text;

/* Decodes n bytes of UTF-16LE into NUL-terminated UTF-8, dropping trailing
 * blanks and NULs (padding); an unpaired surrogate becomes U+FFFD. Returns
 * the length written; output that does not fit is cut at a character. */
size_t utf16le_to_utf8(const uint8_t *p, size_t n, char *out, size_t cap);

/* "男", "女", ... for a sex code, or NULL for an unknown code. */
const char *sex_name(const char *code);
/* The nation's name for its two-digit code, or NULL for an unknown code. */
const char *nation_name(const char *code);
/* The finger's name for its code (11 to 20, 97 to 99), or NULL. */
const char *finger_name(unsigned code);

/* The parts of the data of a fixed-information reply: two big-endian lengths
 * (text, photo; with fingerprints a third one), then the parts themselves. */
typedef struct {
    const uint8_t *text, *photo, *fp;
    size_t photo_len, fp_len;
} card_parts;

/* Splits the reply data d[0..n); returns 0, or -1 when the lengths inside
 * do not add up to n, the text is not CARD_TEXT_LEN bytes or the photo is
 * neither absent nor CARD_PHOTO_LEN bytes. */
int card_split(const uint8_t *d, size_t n, int with_fp, card_parts *p);

card_kind card_parse_text(const uint8_t text[CARD_TEXT_LEN], card_text *c);

typedef struct {
    int present;
    char finger[64];  /* the finger's name, or "0xNN" for an unknown code */
    char quality[8];  /* decimal */
    char result[32];  /* registration result */
} fp_finger;

/* The first two 512-byte records of the fingerprint data (n bytes). */
void fp_parse(const uint8_t *fp, size_t n, fp_finger out[2]);

/* The SAM id from the 16 bytes of the management information:
 * "AA.BB-CCCCCCCC-DDDDDDDDDD-EEEEEEEEEE" from two 16-bit and three 32-bit
 * little-endian numbers; other sizes are written in hex. */
void sam_id_format(const uint8_t *data, size_t n, char *out, size_t cap);

#ifdef __cplusplus
}
#endif

#endif
