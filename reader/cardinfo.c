/*
 * Turns a card reader's raw record into C strings. card_split checks the length-prefixed blocks
 * and points into the text, photo and fingerprint parts. card_parse_text picks one of three fixed
 * layouts by a type mark and converts each UTF-16LE field to UTF-8, replacing coded fields with
 * names where a lookup knows them. fp_parse and sam_id_format render fingerprint records and the
 * module id as text.
 */
#include "cardinfo.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Returns the number of bytes written, or 0 when the sequence would not leave a byte for the NUL.
   With cap 4 and at 2, a 2-byte character is refused because 4 >= 4. */
static size_t put_utf8(uint32_t c, char *out, size_t at, size_t cap) {
    char b[4];
    size_t n;
    if (c < 0x80) {
        b[0] = (char)c;
        n = 1;
    } else if (c < 0x800) {
        b[0] = (char)(0xC0 | c >> 6);
        b[1] = (char)(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        b[0] = (char)(0xE0 | c >> 12);
        b[1] = (char)(0x80 | ((c >> 6) & 0x3F));
        b[2] = (char)(0x80 | (c & 0x3F));
        n = 3;
    } else {
        b[0] = (char)(0xF0 | c >> 18);
        b[1] = (char)(0x80 | ((c >> 12) & 0x3F));
        b[2] = (char)(0x80 | ((c >> 6) & 0x3F));
        b[3] = (char)(0x80 | (c & 0x3F));
        n = 4;
    }
    if (at + n >= cap)
        return 0;
    memcpy(out + at, b, n);
    return n;
}

/* Always NUL-terminates when cap is non-zero, and returns the length without the NUL. It stops at
   the first character that does not fit whole, so a UTF-8 sequence is never split. An odd trailing
   byte is ignored. */
size_t utf16le_to_utf8(const uint8_t *p, size_t n, char *out, size_t cap) {
    if (cap == 0)
        return 0;
    size_t units = n / 2;
    /* Padding: trailing blanks and NULs. */
    while (units > 0) {
        unsigned u = p[2 * (units - 1)] | (unsigned)p[2 * (units - 1) + 1] << 8;
        if (u != 0x0020 && u != 0x0000)
            break;
        units--;
    }
    size_t at = 0;
    for (size_t i = 0; i < units; i++) {
        uint32_t u = p[2 * i] | (uint32_t)p[2 * i + 1] << 8;
        /* A high surrogate followed by a low one combines into one code point. D83D then DE00
           gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. */
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t lo = p[2 * i + 2] | (uint32_t)p[2 * i + 3] << 8;
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                i++;
            } else {
                /* When a high surrogate is not followed by a low one, it becomes U+FFFD and the
                   next unit is handled on its own. */
                u = 0xFFFD;
            }
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        } else if (u == 0) {
            u = 0xFFFD; /* a NUL inside a field would cut the C string */
        }
        size_t w = put_utf8(u, out, at, cap);
        if (w == 0)
            break;
        at += w;
    }
    out[at] = '\0';
    return at;
}

/* Returns the name for a known code, or NULL. parse_fields then keeps the code itself. */
const char *sex_name(const char *code) {
    static const char *const names[][2] = {
        {"0", "未知"}, {"1", "男"}, {"2", "女"}, {"9", "未说明"},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
        if (strcmp(code, names[i][0]) == 0)
            return names[i][1];
    return NULL;
}

const char *nation_name(const char *code) {
    static const char *const names[56] = {
        "汉", "蒙古", "回", "藏", "维吾尔", "苗", "彝", "壮", "布依", "朝鲜",
        "满", "侗", "瑶", "白", "土家", "哈尼", "哈萨克", "傣", "黎", "傈僳",
        "佤", "畲", "高山", "拉祜", "水", "东乡", "纳西", "景颇", "柯尔克孜", "土",
        "达斡尔", "仫佬", "羌", "布朗", "撒拉", "毛南", "仡佬", "锡伯", "阿昌", "普米",
        "塔吉克", "怒", "乌孜别克", "俄罗斯", "鄂温克", "德昂", "保安", "裕固", "京", "塔塔尔",
        "独龙", "鄂伦春", "赫哲", "门巴", "珞巴", "基诺",
    };
    /* Only exactly two ASCII digits are accepted. "01" to "56" index the table, 97 and 98 have
       names of their own, and everything else gives NULL. */
    if (strlen(code) != 2 || code[0] < '0' || code[0] > '9' || code[1] < '0' || code[1] > '9')
        return NULL;
    int n = (code[0] - '0') * 10 + (code[1] - '0');
    if (n >= 1 && n <= 56)
        return names[n - 1];
    if (n == 97)
        return "其他";
    if (n == 98)
        return "外国血统中国籍人士";
    return NULL;
}

const char *finger_name(unsigned code) {
    static const char *const names[10] = {
        "右手拇指", "右手食指", "右手中指", "右手环指", "右手小指",
        "左手拇指", "左手食指", "左手中指", "左手环指", "左手小指",
    };
    /* Codes 11 to 20 index the table in order, right hand first. */
    if (code >= 11 && code <= 20)
        return names[code - 11];
    if (code == 97)
        return "右手不确定指位";
    if (code == 98)
        return "左手不确定指位";
    if (code == 99)
        return "其他不确定指位";
    return NULL;
}

/* The record starts with big-endian 16-bit lengths for the text, the photo and, with with_fp, the
   fingerprints, so bytes 0x01 0x00 read as 256. The blocks follow in the same order. */
int card_split(const uint8_t *d, size_t n, int with_fp, card_parts *p) {
    size_t lead = with_fp ? 6 : 4;
    if (n < lead)
        return -1;
    size_t text_len = (size_t)d[0] << 8 | d[1], photo_len = (size_t)d[2] << 8 | d[3];
    size_t fp_len = with_fp ? ((size_t)d[4] << 8 | d[5]) : 0;
    /* The lengths must add up to n exactly. The text has one fixed length, and the photo is either
       absent or of its one fixed length. */
    if (lead + text_len + photo_len + fp_len != n || text_len != CARD_TEXT_LEN ||
        (photo_len != 0 && photo_len != CARD_PHOTO_LEN))
        return -1;
    /* The parts point into d, so they stay valid only as long as d does. On failure, p is left
       untouched. */
    p->text = d + lead;
    p->photo = p->text + text_len;
    p->photo_len = photo_len;
    p->fp = p->photo + photo_len;
    p->fp_len = fp_len;
    return 0;
}

/* One field of a layout: bytes [at, at + len) of the text fill the member of
 * card_text at offset member; with a name lookup the field holds a code that
 * is replaced by its name when known. */
typedef struct {
    /* at and len count bytes of UTF-16LE text, while member and size locate the char array that
       receives the field. */
    size_t at, len, member, size;
    const char *(*name)(const char *code);
} text_field;

/* Records each member's offset and array size, so parse_fields can fill any field without knowing
   its name. */
#define FIELD(at, len, m) {(at), (len), offsetof(card_text, m), sizeof(((card_text *)0)->m), NULL}
#define CODED(at, len, m, lookup) \
    {(at), (len), offsetof(card_text, m), sizeof(((card_text *)0)->m), (lookup)}

static const text_field resident_layout[] = {
    FIELD(0, 30, name),       CODED(30, 2, sex, sex_name),  CODED(32, 4, nation, nation_name),
    FIELD(36, 16, born),      FIELD(52, 70, address),       FIELD(122, 36, cardno),
    FIELD(158, 30, police),   FIELD(188, 16, life_begin),   FIELD(204, 16, life_end),
};

static const text_field foreign_layout[] = {
    FIELD(0, 120, eng_name),  CODED(120, 2, sex, sex_name), FIELD(122, 30, cardno),
    FIELD(152, 6, nation), /* the nationality's three-letter code */
    FIELD(158, 30, name),     FIELD(188, 16, life_begin),   FIELD(204, 16, life_end),
    FIELD(220, 16, born),     FIELD(236, 4, cert_vol),
    FIELD(240, 8, police), /* the issuing authority's code */
};

/* The resident layout without the nation, plus the permit's own fields. */
static const text_field hkmt_layout[] = {
    FIELD(0, 30, name),       CODED(30, 2, sex, sex_name),  FIELD(36, 16, born),
    FIELD(52, 70, address),   FIELD(122, 36, cardno),       FIELD(158, 30, police),
    FIELD(188, 16, life_begin), FIELD(204, 16, life_end),   FIELD(220, 18, pass_id),
    FIELD(238, 4, issues),
};

#undef FIELD
#undef CODED

static void parse_fields(const uint8_t *text, const text_field *f, size_t count, card_text *c) {
    for (; count > 0; f++, count--) {
        char *dst = (char *)c + f->member;
        if (!f->name) {
            utf16le_to_utf8(text + f->at, f->len, dst, f->size);
            continue;
        }
        /* A coded field is first converted into a small buffer and looked up. Then the name, or
           the code itself, is copied in, with snprintf cutting it to the member's size. */
        char code[16];
        utf16le_to_utf8(text + f->at, f->len, code, sizeof code);
        const char *name = f->name(code);
        snprintf(dst, f->size, "%s", name ? name : code);
    }
}

#define PARSE(text, layout, c) parse_fields((text), (layout), sizeof(layout) / sizeof(layout)[0], (c))

card_kind card_parse_text(const uint8_t text[CARD_TEXT_LEN], card_text *c) {
    /* Zeroes the record, so fields missing from the chosen layout stay empty strings. */
    memset(c, 0, sizeof *c);
    char mark[16];
    utf16le_to_utf8(text + CARD_TYPE_MARK_AT, 2, mark, sizeof mark);
    /* An all-blank or NUL mark trims to an empty string, which means a resident card. */
    if (mark[0] == '\0') {
        PARSE(text, resident_layout, c);
        return CARD_RESIDENT;
    }
    /* For an unknown mark every field stays empty, but the mark is still kept in card_type.
       Resident cards leave card_type empty. */
    card_kind kind = CARD_UNKNOWN_TYPE;
    if (strcmp(mark, "I") == 0) {
        kind = CARD_FOREIGN;
        PARSE(text, foreign_layout, c);
    } else if (strcmp(mark, "J") == 0) {
        kind = CARD_HKMT;
        PARSE(text, hkmt_layout, c);
    }
    snprintf(c->card_type, sizeof c->card_type, "%s", mark);
    return kind;
}

#undef PARSE

/* Reads up to two records of FP_RECORD_LEN bytes. A slot counts only when it lies wholly within n
   and starts with 0x43. Byte 5 holds the finger code, byte 6 the quality, and byte 4 a result from
   1 to 3. Codes without a name are shown as hex. */
void fp_parse(const uint8_t *fp, size_t n, fp_finger out[2]) {
    static const char *const results[] = {NULL, "注册成功", "注册失败", "未注册"};
    memset(out, 0, 2 * sizeof *out);
    for (size_t i = 0; i < 2 && (i + 1) * FP_RECORD_LEN <= n; i++) {
        const uint8_t *r = fp + i * FP_RECORD_LEN;
        if (r[0] != 0x43)
            continue; /* an empty slot */
        out[i].present = 1;
        const char *f = finger_name(r[5]);
        if (f)
            snprintf(out[i].finger, sizeof out[i].finger, "%s", f);
        else
            snprintf(out[i].finger, sizeof out[i].finger, "0x%02X", r[5]);
        snprintf(out[i].quality, sizeof out[i].quality, "%u", r[6]);
        if (r[4] >= 1 && r[4] <= 3)
            snprintf(out[i].result, sizeof out[i].result, "%s", results[r[4]]);
        else
            snprintf(out[i].result, sizeof out[i].result, "未知(0x%02X)", r[4]);
    }
}

/* Reads bytes little-endian, so 0x34 0x12 gives 0x1234. */
static uint32_t le(const uint8_t *p, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

void sam_id_format(const uint8_t *data, size_t n, char *out, size_t cap) {
    /* A 16-byte id prints as two 2-byte numbers and three 4-byte numbers, little-endian and
       zero-padded decimal. First bytes 05 00 print as "05". */
    if (n == 16) {
        snprintf(out, cap, "%02u.%02u-%08u-%010u-%010u", (unsigned)le(data, 2),
                 (unsigned)le(data + 2, 2), (unsigned)le(data + 4, 4), (unsigned)le(data + 8, 4),
                 (unsigned)le(data + 12, 4));
        return;
    }
    /* Any other length prints as uppercase hex, two characters per byte. Output stops once fewer
       than 3 bytes of room remain, so a byte is never cut in half and the string stays terminated. */
    size_t at = 0;
    out[0] = '\0';
    for (size_t i = 0; i < n && at + 3 <= cap; i++)
        at += (size_t)snprintf(out + at, cap - at, "%02X", data[i]);
}
