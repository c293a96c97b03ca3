#include "frame.h"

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

exchange_result sam_exchange(sam_link *l, uint8_t cmd, uint8_t param, const uint8_t *data,
                             size_t len, int timeout_ms, uint8_t *buf, sam_reply *reply,
                             frame_result *why) {
    uint8_t req[SAM_HEAD_LEN + 3 + 64];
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
        /* The time limit covers the whole reply frame. */
        deadline = sam_now_ms() + timeout_ms;
        ls = l->recv(l, 0, head, sizeof head, deadline);
        if (ls == LINK_OK) {
            size_t body_len = 0;
            *why = sam_decode_head(head, &body_len);
            if (*why != FRAME_OK)
                return EX_BAD_FRAME;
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
    default: return EX_IO;
    }
}
