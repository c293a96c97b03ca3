#include "frame.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

const uint8_t sam_preamble[SAM_PREAMBLE_LEN] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};

const char *frame_result_name(frame_result r) {
    switch (r) {
    case FRAME_OK: return "ok";
    case FRAME_SHORT: return "short frame";
    case FRAME_BAD_PREAMBLE: return "bad preamble";
    case FRAME_BAD_LENGTH: return "bad length";
    case FRAME_BAD_CHECK: return "bad check byte";
    }
    return "?";
}

uint8_t sam_xor(const uint8_t *p, size_t n) {
    uint8_t x = 0;
    for (size_t i = 0; i < n; i++)
        x ^= p[i];
    return x;
}

size_t sam_encode_request(uint8_t cmd, uint8_t param, const uint8_t *data, size_t len,
                          uint8_t *out, size_t cap) {
    if (len > SAM_MAX_DATA || cap < SAM_HEAD_LEN + 3 + len)
        return 0;
    size_t body = 3 + len; /* command, parameter, data, check */
    memcpy(out, sam_preamble, SAM_PREAMBLE_LEN);
    out[5] = (uint8_t)(body >> 8);
    out[6] = (uint8_t)body;
    out[7] = cmd;
    out[8] = param;
    if (len)
        memcpy(out + 9, data, len);
    out[9 + len] = sam_xor(out + 5, 4 + len);
    return SAM_HEAD_LEN + body;
}

frame_result sam_decode_head(const uint8_t head[SAM_HEAD_LEN], size_t *body_len) {
    if (memcmp(head, sam_preamble, SAM_PREAMBLE_LEN) != 0)
        return FRAME_BAD_PREAMBLE;
    size_t n = (size_t)head[5] << 8 | head[6];
    if (n < 4 || n > SAM_MAX_BODY)
        return FRAME_BAD_LENGTH;
    *body_len = n;
    return FRAME_OK;
}

frame_result sam_decode_body(const uint8_t head[SAM_HEAD_LEN], const uint8_t *body,
                             size_t body_len, sam_reply *r) {
    size_t n = (size_t)head[5] << 8 | head[6];
    if (n != body_len || n < 4)
        return FRAME_BAD_LENGTH;
    uint8_t x = (uint8_t)(head[5] ^ head[6]) ^ sam_xor(body, n - 1);
    if (x != body[n - 1])
        return FRAME_BAD_CHECK;
    r->sw1 = body[0];
    r->sw2 = body[1];
    r->sw3 = body[2];
    r->data = body + 3;
    r->len = n - 4;
    return FRAME_OK;
}

frame_result sam_decode_reply(const uint8_t *frame, size_t n, sam_reply *r) {
    if (n < SAM_HEAD_LEN)
        return FRAME_SHORT;
    size_t body_len;
    frame_result fr = sam_decode_head(frame, &body_len);
    if (fr != FRAME_OK)
        return fr;
    if (n - SAM_HEAD_LEN < body_len)
        return FRAME_SHORT;
    if (n - SAM_HEAD_LEN > body_len)
        return FRAME_BAD_LENGTH;
    return sam_decode_body(frame, frame + SAM_HEAD_LEN, body_len, r);
}

long sam_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* Receives a reply head, skipping whatever comes before the preamble. */
static link_status recv_head(sam_link *l, uint8_t head[SAM_HEAD_LEN], long deadline,
                             size_t *skipped) {
    link_status ls = l->recv(l, 0, head, SAM_HEAD_LEN, deadline);
    while (ls == LINK_OK && memcmp(head, sam_preamble, SAM_PREAMBLE_LEN) != 0) {
        if (*skipped > SAM_MAX_FRAME)
            return LINK_OK; /* more than a frame of noise: the caller reports it */
        /* Move on to the next byte that may begin a preamble. */
        size_t shift = 1;
        while (shift < SAM_HEAD_LEN && head[shift] != sam_preamble[0])
            shift++;
        memmove(head, head + shift, SAM_HEAD_LEN - shift);
        *skipped += shift;
        ls = l->recv(l, 0, head + SAM_HEAD_LEN - shift, shift, deadline);
    }
    return ls;
}

long sam_line_ms(size_t n, long baud) {
    if (baud <= 0)
        return 0;
    return (long)(((unsigned long long)n * 10u * 1000u + (unsigned long)baud - 1) /
                  (unsigned long)baud);
}

exchange_result sam_exchange(sam_link *l, uint8_t cmd, uint8_t param, const uint8_t *data,
                             size_t len, int timeout_ms, uint8_t *buf, sam_reply *reply,
                             frame_result *why) {
    uint8_t req[SAM_HEAD_LEN + 3 + SAM_MAX_REQUEST_DATA];
    *why = FRAME_OK;
    l->detail[0] = '\0';
    size_t n = sam_encode_request(cmd, param, data, len, req, sizeof req);
    if (n == 0) {
        *why = FRAME_BAD_LENGTH;
        return EX_BAD_FRAME;
    }
    long deadline = sam_now_ms() + timeout_ms;
    link_status ls = l->send(l, req, SAM_HEAD_LEN, req + SAM_HEAD_LEN, n - SAM_HEAD_LEN, deadline);
    if (ls == LINK_OK) {
        uint8_t head[SAM_HEAD_LEN];
        size_t skipped = 0;
        /* The time limit covers the whole reply frame: the SAM's time and
         * the line time of the request and of the reply. */
        deadline = sam_now_ms() + timeout_ms + sam_line_ms(n + SAM_HEAD_LEN, l->baud);
        ls = recv_head(l, head, deadline, &skipped);
        if (skipped > 0 && (ls == LINK_TIMEOUT || ls == LINK_SHORT ||
                            (ls == LINK_OK && memcmp(head, sam_preamble, SAM_PREAMBLE_LEN) != 0))) {
            /* Bytes came, but never the start of a frame. */
            snprintf(l->detail, sizeof l->detail, "%zu bytes without a frame start", skipped);
            *why = FRAME_BAD_PREAMBLE;
            return EX_BAD_FRAME;
        }
        if (ls == LINK_OK) {
            size_t body_len = 0;
            *why = sam_decode_head(head, &body_len);
            if (*why != FRAME_OK)
                return EX_BAD_FRAME;
            deadline += sam_line_ms(body_len, l->baud);
            ls = l->recv(l, 1, buf, body_len, deadline);
            if (ls == LINK_OK) {
                *why = sam_decode_body(head, buf, body_len, reply);
                return *why == FRAME_OK ? EX_OK : EX_BAD_FRAME;
            }
        }
    }
    switch (ls) {
    case LINK_TIMEOUT: return EX_TIMEOUT;
    case LINK_SHORT:
        *why = FRAME_SHORT;
        return EX_BAD_FRAME;
    case LINK_GONE: return EX_GONE;
    case LINK_STOPPED: return EX_STOPPED;
    default: return EX_IO;
    }
}
