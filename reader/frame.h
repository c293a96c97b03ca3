/* The SAM frame protocol, independent of how the bytes travel.
 *
 * A request frame is the preamble AA AA AA 96 69, a two-byte big-endian
 * length of what follows it, the command byte, the parameter byte, the data
 * and a check byte. A reply frame is the same preamble and length, then the
 * status bytes SW1 SW2 SW3, the data and the check byte. The check byte is
 * the XOR of every byte after the preamble (the length bytes included) up to
 * the check byte.
 *
 * A transport (serial port, USB bulk endpoints, a fake in tests) moves a
 * frame as two parts, the head (preamble and length, 7 bytes) and the body
 * (everything after it); sam_exchange() sends one request over any transport
 * and receives one reply within one time limit for the whole reply frame.
 * Bytes before a reply's preamble (a USB-serial bridge emits some when it is
 * plugged in or reset) are skipped within that time limit. */
#ifndef CORVELLE_READER_FRAME_H
#define CORVELLE_READER_FRAME_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SAM_PREAMBLE_LEN = 5,
    SAM_MAX_REQUEST_DATA = 64, /* the largest data part the tool sends */
    SAM_HEAD_LEN = 7,          /* preamble and length */
    SAM_MAX_DATA = 4096,       /* the largest data part either side accepts */
    SAM_MAX_BODY = SAM_MAX_DATA + 4,
    SAM_MAX_FRAME = SAM_HEAD_LEN + SAM_MAX_BODY,
};

extern const uint8_t sam_preamble[SAM_PREAMBLE_LEN];

typedef enum {
    FRAME_OK,
    FRAME_SHORT,        /* fewer bytes than the frame needs */
    FRAME_BAD_PREAMBLE, /* the first five bytes are not the preamble */
    FRAME_BAD_LENGTH,   /* the length field is below the minimum or above the maximum,
                           or disagrees with the bytes given */
    FRAME_BAD_CHECK,    /* the check byte is not the XOR of the bytes it covers */
} frame_result;

const char *frame_result_name(frame_result r);

/* The XOR of n bytes. */
uint8_t sam_xor(const uint8_t *p, size_t n);

/* Writes the request frame for cmd, param and data[0..len) into out (at least
 * SAM_HEAD_LEN + 3 + len bytes); returns the frame's size, or 0 when len
 * exceeds SAM_MAX_DATA or cap is too small. */
size_t sam_encode_request(uint8_t cmd, uint8_t param, const uint8_t *data, size_t len,
                          uint8_t *out, size_t cap);

/* Checks a reply head; on success *body_len is the length field (what follows
 * the head: status, data and check byte, at least 4 and at most SAM_MAX_BODY). */
frame_result sam_decode_head(const uint8_t head[SAM_HEAD_LEN], size_t *body_len);

typedef struct {
    uint8_t sw1, sw2, sw3;
    const uint8_t *data; /* points into the decoded bytes */
    size_t len;
} sam_reply;

/* Checks a reply body of body_len bytes against the head's length bytes. */
frame_result sam_decode_body(const uint8_t head[SAM_HEAD_LEN], const uint8_t *body,
                             size_t body_len, sam_reply *r);

/* A whole reply frame of exactly n bytes (head and body). */
frame_result sam_decode_reply(const uint8_t *frame, size_t n, sam_reply *r);

/* ---- transports ---- */

typedef enum {
    LINK_OK,
    LINK_TIMEOUT, /* nothing, or not all of the part, came before the deadline */
    LINK_IO,      /* the transport failed (device gone, transfer error) */
    LINK_SHORT,   /* a transport that moves whole parts got fewer bytes than asked */
    LINK_GONE,    /* the device went away (unplugged, port hung up) */
    LINK_STOPPED, /* the tool was asked to stop (stop.h) */
} link_status;

typedef struct sam_link sam_link;

/* Deadlines are CLOCK_MONOTONIC milliseconds (sam_now_ms()). Each operation
 * writes a short description of a failure into l->detail. */
struct sam_link {
    link_status (*send)(sam_link *l, const uint8_t *head, size_t head_len, const uint8_t *body,
                        size_t body_len, long deadline_ms);
    /* Exactly `len` bytes of the reply's head (part 0) or body (part 1). */
    link_status (*recv)(sam_link *l, int part, uint8_t *buf, size_t len, long deadline_ms);
    void (*close)(sam_link *l);
    char detail[256];
    /* A serial line's speed in baud, 0 for a transport whose own time does
     * not count (USB): the reply's time limit grows by the line time of the
     * bytes that cross it. */
    long baud;
};

long sam_now_ms(void);

typedef enum {
    EX_OK,      /* a well-formed reply; its status is in the reply */
    EX_TIMEOUT, /* no reply, or only part of one, within the time limit */
    EX_IO,      /* the transport failed */
    EX_BAD_FRAME,
    EX_GONE,    /* the reader was disconnected */
    EX_STOPPED, /* the tool was asked to stop */
} exchange_result;

/* The time that n bytes take on a line of this speed (10 bits a byte),
 * in whole milliseconds rounded up; 0 when baud is 0. */
long sam_line_ms(size_t n, long baud);

/* One request and its reply. timeout_ms is the SAM's own time to answer: on
 * a serial line the limit grows by the line time of the request and of the
 * reply (its head, then the body its head announces). The reply's bytes live in buf (SAM_MAX_BODY
 * bytes) and reply->data points into it. On EX_BAD_FRAME *why says what was
 * wrong; l->detail describes transport failures (and bytes that came
 * without ever forming a preamble: FRAME_BAD_PREAMBLE). */
exchange_result sam_exchange(sam_link *l, uint8_t cmd, uint8_t param, const uint8_t *data,
                             size_t len, int timeout_ms, uint8_t *buf, sam_reply *reply,
                             frame_result *why);

#ifdef __cplusplus
}
#endif

#endif
