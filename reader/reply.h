/* The tool's replies: the card record (31 string members) for -w and the
 * result record (4 string members) for -d, and the result codes the tool
 * reports in "code", "retcode" and "retmsg". README.md lists the codes. */
#ifndef CORVELLE_READER_REPLY_H
#define CORVELLE_READER_REPLY_H

#include <stddef.h>

#include "jsonout.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    RESULT_KEYS = 4,
    CARD_KEYS = 31,
};

/* Indexes into the card record; the first four are the result record too. */
enum card_field {
    F_CODE, F_RETCODE, F_RETMSG, F_ERRMSG,
    F_NAME, F_SEX, F_NATION, F_BORN, F_ADDRESS, F_CARDNO, F_USERLIFEB, F_USERLIFEE,
    F_POLICE, F_CARDTYPE, F_ENGNAME, F_CERTVOL, F_PASSID, F_ISSUESTIMES,
    F_FPDESCRIBE, F_FPDATA,
    F_FPFINGERNAME1, F_FPQUALITY1, F_FPREGRESULT1, F_FPFEATURE1,
    F_FPFINGERNAME2, F_FPQUALITY2, F_FPREGRESULT2, F_FPFEATURE2,
    F_PHOTOBASE64, F_FRONTIMG, F_BACKIMG,
};

extern const char *const card_keys[CARD_KEYS];

/* retmsg of -r when the card was taken off (code 0). */
#define REMOVED_RETMSG "身份证已移开"

enum outcome {
    OUTCOME_OK,
    OUTCOME_NO_CARD,
    OUTCOME_CARD_ALREADY_READ,
    OUTCOME_NO_READER,
    OUTCOME_READER_UNSUPPORTED,
    OUTCOME_READER_ACCESS_DENIED,
    OUTCOME_USB_FAILED,
    /* From the SAM's status (SW3) or the exchange with it. */
    OUTCOME_READ_FAILED,
    OUTCOME_WRONG_CARD,
    OUTCOME_SAM_REQUEST_ERROR,
    OUTCOME_SAM_UNKNOWN,
    OUTCOME_AUTH_FAILED,
    OUTCOME_SAM_SELF_TEST,
    OUTCOME_SAM_NOT_AUTHORISED,
    OUTCOME_NO_CONTENT,
    OUTCOME_NO_ANSWER,
    OUTCOME_BAD_REPLY,
    OUTCOME_READER_IN_USE,
    OUTCOME_SETTINGS,
    OUTCOME_STOPPED, /* asked to stop: nothing is written */
};

/* A record under construction: values[i] belongs to card_keys[i]; NULL is "". */
typedef struct {
    const char *values[CARD_KEYS];
} record;

/* Clears the record and sets code, retcode and retmsg for the outcome;
 * errmsg is set to detail (may be NULL). */
void record_set_outcome(record *r, enum outcome o, const char *detail);

/* The same with another retcode (a SAM status shares its outcome's code
 * with related statuses but keeps its own retcode); retcode must outlive r.
 * A NULL retcode keeps the outcome's own. */
void record_set_outcome_retcode(record *r, enum outcome o, const char *retcode,
                                const char *detail);

/* Appends the record as one JSON object of `count` members (RESULT_KEYS or
 * CARD_KEYS) followed by a line feed. */
void record_write(jbuf *b, const record *r, size_t count);

/* Appends the record's first `count` members after the object's "{" and
 * leaves the object open: its last members follow in another way (the card
 * faces, written out as they are encoded). */
void record_write_open(jbuf *b, const record *r, size_t count);

#ifdef __cplusplus
}
#endif

#endif
