/* Running the photo decoder plug-in (photo_decoder.h) named in the settings. */
#ifndef CORVELLE_READER_PHOTO_H
#define CORVELLE_READER_PHOTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes the photo with the library at lib_path (relative paths are taken
 * relative to the tool's directory). Returns the BMP file as malloc'ed Base64
 * text, or NULL with the reason in why. */
char *photo_decode(const char *lib_path, const uint8_t *photo, size_t len, char *why,
                   size_t why_len);

#ifdef __cplusplus
}
#endif

#endif
