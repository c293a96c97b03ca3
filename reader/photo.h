/* Running the photo decoder plug-in (photo_decoder.h) named in the settings.
 *
 * The plug-in is foreign code: it may print, crash, exit or hang. It is
 * therefore loaded and called in a child process whose standard input,
 * output and error are /dev/null; the BMP comes back through a pipe, the
 * child has PHOTO_DECODE_LIMIT_MS to answer, and it is always reaped. The
 * child leads a process group of its own, which is killed (SIGKILL) once it
 * has answered, on the time-out and on a stop, so that processes the plug-in
 * started do not outlive the tool; it also dies when the tool dies. A
 * plug-in file, or a directory on its path, that is writable by group or
 * others (a directory with the sticky bit, such as /tmp, excepted), or owned
 * by anyone but root and the owner of the tool's executable, is refused. */
#ifndef CORVELLE_READER_PHOTO_H
#define CORVELLE_READER_PHOTO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { PHOTO_DECODE_LIMIT_MS = 5000 };

/* Decodes the photo with the library at lib_path (relative paths are taken
 * relative to the tool's directory). Returns the BMP file as malloc'ed Base64
 * text, or NULL with the reason in why (also when the tool was asked to
 * stop: stop.h). */
char *photo_decode(const char *lib_path, const uint8_t *photo, size_t len, char *why,
                   size_t why_len);

#ifdef __cplusplus
}
#endif

#endif
