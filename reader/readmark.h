/* The read-once mark: the file card.read, which says which card was read
 * last while it stayed on the reader (-w -o answers "already read" only for
 * that card).
 *
 * It is kept in $RUNTIME_DIRECTORY when that names an absolute directory
 * (the service's systemd unit gives the tool a writable runtime directory;
 * its working directory is read-only there), else in the working directory.
 * It holds a digest of the card number, not the number itself, and is
 * written with mode 0600 and never through a symbolic link. A mark of
 * another form (an empty file) names no card. */
#ifndef CORVELLE_READER_READMARK_H
#define CORVELLE_READER_READMARK_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The mark's path (a static buffer). */
const char *readmark_path(void);

/* Notes that the card with this number was read. A directory that cannot
 * be written only loses the read-once bookkeeping. */
void readmark_set(const char *cardno);
/* The reader was seen empty: no card is marked. */
void readmark_clear(void);
bool readmark_exists(void);
/* True when the mark names the card with this number. */
bool readmark_matches(const char *cardno);

#ifdef __cplusplus
}
#endif

#endif
