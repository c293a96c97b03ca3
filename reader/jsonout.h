/* A growable output buffer and the JSON writing the tool needs: quoted
 * strings and flat objects whose values are all strings.
 *
 * Strings are written as UTF-8 JSON text: '"' and '\\' escaped, control
 * characters as \n \r \t \b \f or \u00xx, U+2028/U+2029 as escapes, and every
 * byte that is not part of a valid UTF-8 sequence as \ufffd, so the output is
 * valid UTF-8 JSON whatever bytes a value holds.
 *
 * An allocation failure marks the buffer failed; later appends do nothing and
 * the caller checks jb_failed() once at the end. */
#ifndef CORVELLE_READER_JSONOUT_H
#define CORVELLE_READER_JSONOUT_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    char *data;
    size_t len;
    size_t cap;
    bool failed;
} jbuf;

void jb_init(jbuf *b);
void jb_free(jbuf *b);
bool jb_failed(const jbuf *b);
bool jb_reserve(jbuf *b, size_t extra);
void jb_append(jbuf *b, const char *s, size_t n);
void jb_puts(jbuf *b, const char *s);
void jb_quoted(jbuf *b, const char *s, size_t n);

/* Appends "k1":"v1",... compactly, without braces; a NULL value is
 * written as "". */
void jb_string_members(jbuf *b, const char *const keys[], const char *const values[],
                       size_t count);

/* Appends {"k1":"v1",...} compactly; a NULL value is written as "". */
void jb_string_object(jbuf *b, const char *const keys[], const char *const values[],
                      size_t count);

#ifdef __cplusplus
}
#endif

#endif
