/* The read-once mark: the file card.read, which says which card was read
 * last while it stayed on the reader (-w -o answers "already read" only for
 * that card).
 *
 * It is kept in $RUNTIME_DIRECTORY when that names an absolute directory
 * (the service's systemd unit gives the tool a writable runtime directory;
 * its working directory is read-only there), else in the working directory.
 * It holds a keyed digest of the card number (SipHash-2-4 with a random key
 * kept beside it in card.key, made on first use), not the number: a copy of
 * the mark alone does not give the number away; whoever can read both files
 * (the service's user) can test guesses. Both files are written as new files
 * of mode 0600 renamed into place, never through a symbolic link, and read
 * only when they are regular files (opening never blocks). A mark of another
 * form names no card.
 *
 * A read notes its card with readmark_pending(); the mark is written by
 * readmark_commit() once the reply has been written whole, so a run stopped
 * before that leaves the mark as it was. */
#ifndef CORVELLE_READER_READMARK_H
#define CORVELLE_READER_READMARK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The mark's path (a static buffer). */
const char *readmark_path(void);

/* Notes that the card with this number was read; readmark_commit() writes
 * it. A directory that cannot be written only loses the read-once
 * bookkeeping. */
void readmark_pending(const char *cardno);
void readmark_commit(void);
/* The reader was seen empty: no card is marked. */
void readmark_clear(void);
bool readmark_exists(void);
/* True when the mark names the card with this number. */
bool readmark_matches(const char *cardno);

/* SipHash-2-4 of msg under a 16-byte key, and the mark's text for a card
 * number under a key ("siphash24:", 16 hex digits, a line feed). */
uint64_t readmark_siphash(const uint8_t key[16], const uint8_t *msg, size_t len);
void readmark_digest(const uint8_t key[16], const char *cardno, char out[40]);

#ifdef __cplusplus
}
#endif

#endif
