#include "sam_emu.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const uint8_t preamble[5] = {0xAA, 0xAA, 0xAA, 0x96, 0x69};
const uint8_t emu_photo_head[8] = {'W', 'L', 'T', 'E', 'M', 'U', 0x00, 0x01};

void emu_photo(uint8_t out[1024]) {
    memcpy(out, emu_photo_head, sizeof emu_photo_head);
    for (int i = 8; i < 1024; i++)
        out[i] = (uint8_t)(i * 37 + 11);
}

void emu_init(sam_emu *e, const emu_config *cfg) {
    memset(e, 0, sizeof *e);
    e->cfg = *cfg;
}

static const struct {
    const char *name;
    emu_fault fault;
} fault_names[] = {
    {"badcheck", EMU_FAULT_BAD_CHECK}, {"short", EMU_FAULT_SHORT},
    {"silent", EMU_FAULT_SILENT},      {"lenbig", EMU_FAULT_LEN_BIG},
    {"lensmall", EMU_FAULT_LEN_SMALL}, {"lentiny", EMU_FAULT_LEN_TINY},
    {"badpreamble", EMU_FAULT_BAD_PREAMBLE}, {"innerlen", EMU_FAULT_INNER_LEN},
};

static int parse_cmd(const char *s, uint16_t *out) {
    char *end;
    unsigned long v = strtoul(s, &end, 16);
    if (end != s + 4 || v > 0xFFFF)
        return -1;
    *out = (uint16_t)v;
    return 0;
}

int emu_parse_option(emu_config *c, const char *w) {
    const char *eq = strchr(w, '=');
    const char *v = eq ? eq + 1 : "";
    size_t klen = eq ? (size_t)(eq - w) : strlen(w);
#define KEY(k) (klen == strlen(k) && strncmp(w, k, klen) == 0)
    if (KEY("--card")) {
        static const char *const names[] = {"resident", "foreign", "hkmt", "unknown", "none"};
        for (int i = 0; i < 5; i++)
            if (strcmp(v, names[i]) == 0) {
                c->card = (emu_card)i;
                return 0;
            }
        return -1;
    }
    if (KEY("--card-after-finds")) {
        c->card_after_finds = atoi(v);
        return 0;
    }
    if (KEY("--remove-after")) {
        c->remove_after = strcmp(v, "find") == 0 ? 1 : strcmp(v, "select") == 0 ? 2 : -1;
        return c->remove_after < 0 ? -1 : 0;
    }
    if (KEY("--fingerprints")) {
        c->fingerprints = true;
        return 0;
    }
    if (KEY("--no-fp-command")) {
        c->no_fp_command = true;
        return 0;
    }
    if (KEY("--appended-address")) {
        c->appended_address = true;
        return 0;
    }
    if (KEY("--needs-reset")) {
        c->needs_reset = true;
        return 0;
    }
    if (KEY("--fault")) {
        /* --fault=NAME or --fault=NAME:CCPP */
        const char *colon = strchr(v, ':');
        size_t n = colon ? (size_t)(colon - v) : strlen(v);
        for (size_t i = 0; i < sizeof fault_names / sizeof fault_names[0]; i++)
            if (strlen(fault_names[i].name) == n && strncmp(v, fault_names[i].name, n) == 0) {
                c->fault = fault_names[i].fault;
                c->fault_cmd = 0;
                return colon ? parse_cmd(colon + 1, &c->fault_cmd) : 0;
            }
        return -1;
    }
    if (KEY("--status")) {
        /* --status=CCPP:SW3[:N] */
        if (c->override_count >= EMU_MAX_OVERRIDES || strlen(v) < 7 || v[4] != ':')
            return -1;
        uint16_t cmd;
        char *end;
        unsigned long sw = strtoul(v + 5, &end, 16);
        unsigned long n = 0;
        if (end != v + 7)
            return -1;
        if (*end == ':') {
            n = strtoul(end + 1, &end, 10);
            if (end == v + 8 || n > 4096)
                return -1;
        }
        if (parse_cmd(v, &cmd) != 0 || *end || sw > 0xFF)
            return -1;
        c->overrides[c->override_count].cmd = cmd;
        c->overrides[c->override_count].sw3 = (uint8_t)sw;
        c->overrides[c->override_count].len = (uint16_t)n;
        c->override_count++;
        return 0;
    }
    if (KEY("--noise")) {
        /* --noise=HEX[:CCPP] */
        const char *colon = strchr(v, ':');
        size_t n = colon ? (size_t)(colon - v) : strlen(v);
        if (n == 0 || n % 2 || n / 2 > sizeof c->noise)
            return -1;
        for (size_t i = 0; i < n / 2; i++) {
            char byte[3] = {v[2 * i], v[2 * i + 1], 0};
            char *end;
            c->noise[i] = (uint8_t)strtoul(byte, &end, 16);
            if (*end)
                return -1;
        }
        c->noise_len = n / 2;
        c->noise_cmd = 0;
        return colon ? parse_cmd(colon + 1, &c->noise_cmd) : 0;
    }
    if (KEY("--card-file")) {
        if (strlen(v) >= sizeof c->card_file)
            return -1;
        strcpy(c->card_file, v);
        return 0;
    }
    if (KEY("--once")) {
        /* --once=CCPP:SW3 or --once=CCPP:broken */
        if (c->once_count >= EMU_MAX_OVERRIDES || strlen(v) < 7 || v[4] != ':')
            return -1;
        uint16_t cmd;
        unsigned long sw = 0;
        if (strcmp(v + 5, "broken") != 0) {
            char *end;
            sw = strtoul(v + 5, &end, 16);
            if (end != v + 7 || *end || sw == 0 || sw > 0xFF)
                return -1;
        }
        if (parse_cmd(v, &cmd) != 0)
            return -1;
        c->once[c->once_count].cmd = cmd;
        c->once[c->once_count].sw3 = (uint8_t)sw;
        c->once_count++;
        return 0;
    }
    if (KEY("--delay")) {
        /* --delay=MS or --delay=MS:CCPP */
        char *end;
        long ms = strtol(v, &end, 10);
        if (end == v || ms < 0 || ms > 60000)
            return -1;
        c->delay_ms = (int)ms;
        c->delay_cmd = 0;
        if (*end == ':')
            return parse_cmd(end + 1, &c->delay_cmd);
        return *end ? -1 : 0;
    }
    if (KEY("--stale"))
        return parse_cmd(v, &c->stale_cmd);
    if (KEY("--hangup-after"))
        return parse_cmd(v, &c->hangup_cmd);
#undef KEY
    return -1;
}

void emu_feed(sam_emu *e, const uint8_t *p, size_t n) {
    if (n > sizeof e->rx - e->rx_len)
        n = sizeof e->rx - e->rx_len;
    memcpy(e->rx + e->rx_len, p, n);
    e->rx_len += n;
}

/* ---- the fictitious cards ---- */

/* Writes UTF-8 text as UTF-16LE into field[0..len), padded with blanks. */
static void put_text(uint8_t *field, size_t len, const char *utf8) {
    for (size_t i = 0; i + 1 < len; i += 2) {
        field[i] = 0x20;
        field[i + 1] = 0x00;
    }
    const unsigned char *s = (const unsigned char *)utf8;
    size_t at = 0;
    while (*s && at + 2 <= len) {
        unsigned c;
        if (*s < 0x80) {
            c = *s++;
        } else if ((*s & 0xE0) == 0xC0) {
            c = (unsigned)(s[0] & 0x1F) << 6 | (s[1] & 0x3F);
            s += 2;
        } else {
            c = (unsigned)(s[0] & 0x0F) << 12 | (unsigned)(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
            s += 3;
        }
        field[at] = (uint8_t)c;
        field[at + 1] = (uint8_t)(c >> 8);
        at += 2;
    }
}

static void card_text(emu_card card, uint8_t t[256]) {
    put_text(t, 256, "");
    switch (card) {
    case EMU_CARD_RESIDENT:
        put_text(t + 0, 30, "韩测试");
        put_text(t + 30, 2, "1");
        put_text(t + 32, 4, "03");
        put_text(t + 36, 16, "19601122");
        put_text(t + 52, 70, "模拟省仿真市测试区样本街12号");
        put_text(t + 122, 36, "990102196011220119");
        put_text(t + 158, 30, "仿真市公安局测试分局");
        put_text(t + 188, 16, "20150601");
        put_text(t + 204, 16, "长期");
        break;
    case EMU_CARD_FOREIGN:
        put_text(t + 0, 120, "ZHANG, EXAMPLE TESTER");
        put_text(t + 120, 2, "2");
        put_text(t + 122, 30, "UTO990123456789");
        put_text(t + 152, 6, "UTO");
        put_text(t + 158, 30, "张样本");
        put_text(t + 188, 16, "20200101");
        put_text(t + 204, 16, "20300101");
        put_text(t + 220, 16, "19800101");
        put_text(t + 236, 4, "20");
        put_text(t + 240, 8, "9900");
        put_text(t + 248, 2, "I");
        break;
    case EMU_CARD_HKMT:
        put_text(t + 0, 30, "李演示");
        put_text(t + 30, 2, "1");
        put_text(t + 36, 16, "19950630");
        put_text(t + 52, 70, "虚拟省测试市示范路3号");
        put_text(t + 122, 36, "990103199506300014");
        put_text(t + 158, 30, "虚拟市公安局");
        put_text(t + 188, 16, "20210101");
        put_text(t + 204, 16, "20260101");
        put_text(t + 220, 18, "H99123456");
        put_text(t + 238, 4, "01");
        put_text(t + 248, 2, "J");
        break;
    case EMU_CARD_UNKNOWN_TYPE:
        put_text(t + 0, 30, "某某");
        put_text(t + 248, 2, "Y");
        break;
    case EMU_CARD_NONE:
        break;
    }
}

static void fingerprints(uint8_t fp[1024]) {
    for (int i = 0; i < 1024; i++)
        fp[i] = (uint8_t)(i * 13 + 5);
    const uint8_t fingers[2][3] = {{0x01, 11, 87}, {0x01, 17, 64}}; /* result, finger, quality */
    for (int f = 0; f < 2; f++) {
        uint8_t *r = fp + f * 512;
        r[0] = 0x43;
        r[1] = 0x01;
        r[4] = fingers[f][0];
        r[5] = fingers[f][1];
        r[6] = fingers[f][2];
    }
}

/* ---- frames: preamble, big-endian body length, body ending in a check byte ---- */

static size_t body_len(const uint8_t *f) {
    return (size_t)f[5] << 8 | f[6];
}

static void set_body_len(uint8_t *f, size_t body) {
    f[5] = (uint8_t)(body >> 8);
    f[6] = (uint8_t)body;
}

/* The check byte of a frame: the XOR of the length and the body before it. */
static uint8_t check_of(const uint8_t *f, size_t body) {
    uint8_t x = 0;
    for (size_t i = 5; i < 7 + body - 1; i++)
        x ^= f[i];
    return x;
}

/* ---- replies ---- */

static size_t frame(uint8_t sw3, const uint8_t *data, size_t n, uint8_t *out, size_t cap) {
    size_t body = 3 + n + 1;
    if (7 + body > cap)
        return 0;
    memcpy(out, preamble, 5);
    set_body_len(out, body);
    out[7] = 0x00;
    out[8] = 0x00;
    out[9] = sw3;
    if (n)
        memcpy(out + 10, data, n);
    out[7 + body - 1] = check_of(out, body);
    return 7 + body;
}

static bool card_here(sam_emu *e) {
    if (e->cfg.card_file[0] && access(e->cfg.card_file, F_OK) != 0)
        return false;
    return e->cfg.card != EMU_CARD_NONE && e->finds > e->cfg.card_after_finds && !e->removed;
}

/* The reply to a well-formed request. */
static size_t answer(sam_emu *e, uint8_t cmd, uint8_t param, uint8_t *out, size_t cap,
                     bool inner_fault) {
    uint16_t key = (uint16_t)(cmd << 8 | param);
    static uint8_t data[4096];
    if (key == 0x2001)
        e->finds++;
    for (int i = 0; i < e->cfg.override_count; i++)
        if (e->cfg.overrides[i].cmd == key) {
            memset(data, 0x5A, e->cfg.overrides[i].len);
            return frame(e->cfg.overrides[i].sw3, data, e->cfg.overrides[i].len, out, cap);
        }
    switch (key) {
    case 0x10FF:
        e->reset_seen = true;
        return frame(0x90, NULL, 0, out, cap);
    case 0x11FF:
        return frame(e->cfg.needs_reset && !e->reset_seen ? 0x60 : 0x90, NULL, 0, out, cap);
    case 0x12FF: {
        const uint32_t v[5] = {98, 2, 20250110, 4711, 271828};
        const int sizes[5] = {2, 2, 4, 4, 4};
        size_t at = 0;
        for (int i = 0; i < 5; i++)
            for (int b = 0; b < sizes[i]; b++)
                data[at++] = (uint8_t)(v[i] >> (8 * b));
        return frame(0x90, data, at, out, cap);
    }
    case 0x2001:
        if (!card_here(e))
            return frame(0x80, NULL, 0, out, cap);
        if (e->cfg.remove_after == 1)
            e->removed = true;
        return frame(0x9F, NULL, 0, out, cap);
    case 0x2002:
        if (!card_here(e))
            return frame(0x81, NULL, 0, out, cap);
        if (e->cfg.remove_after == 2)
            e->removed = true;
        return frame(0x90, NULL, 0, out, cap);
    case 0x3001:
    case 0x3010: {
        if (!card_here(e))
            return frame(0x41, NULL, 0, out, cap);
        if (param == 0x10 && e->cfg.no_fp_command)
            return frame(0x21, NULL, 0, out, cap);
        size_t lead = param == 0x10 ? 6 : 4;
        size_t fp = param == 0x10 && e->cfg.fingerprints ? 1024 : 0;
        data[0] = 0x01;
        data[1] = inner_fault ? 0xFF : 0x00; /* 256, or 511 when broken */
        data[2] = 0x04;
        data[3] = 0x00; /* 1024 */
        if (param == 0x10) {
            data[4] = (uint8_t)(fp >> 8);
            data[5] = (uint8_t)fp;
        }
        card_text(e->cfg.card, data + lead);
        emu_photo(data + lead + 256);
        if (fp)
            fingerprints(data + lead + 256 + 1024);
        return frame(0x90, data, lead + 256 + 1024 + fp, out, cap);
    }
    case 0x3003:
        if (!card_here(e))
            return frame(0x41, NULL, 0, out, cap);
        if (!e->cfg.appended_address)
            return frame(0x91, NULL, 0, out, cap);
        put_text(data, 70, "模拟省仿真市新址路7号");
        return frame(0x90, data, 70, out, cap);
    default:
        return frame(0x21, NULL, 0, out, cap);
    }
}

int emu_next_reply(sam_emu *e, uint8_t *out, size_t cap, size_t *len) {
    /* Drop whatever comes before a preamble. */
    size_t skip = 0;
    while (skip < e->rx_len && e->rx[skip] != preamble[0])
        skip++;
    if (skip) {
        memmove(e->rx, e->rx + skip, e->rx_len - skip);
        e->rx_len -= skip;
    }
    if (e->rx_len < 7)
        return 0;
    if (memcmp(e->rx, preamble, 5) != 0) {
        memmove(e->rx, e->rx + 1, --e->rx_len);
        return 0;
    }
    size_t body = body_len(e->rx);
    *len = 0;
    if (body < 3 || body > 64) {
        /* A length the SAM does not take: answer "length error" and drop it. */
        e->rx_len = 0;
        *len = frame(0x11, NULL, 0, out, cap);
        return 1;
    }
    if (e->rx_len < 7 + body)
        return 0;
    uint8_t cmd = e->rx[7], param = e->rx[8];
    bool check_ok = check_of(e->rx, body) == e->rx[7 + body - 1];
    size_t used = 7 + body;
    memmove(e->rx, e->rx + used, e->rx_len - used);
    e->rx_len -= used;
    if (e->log) {
        fprintf(e->log, "%02X%02X%s\n", cmd, param, check_ok ? "" : " badcheck");
        fflush(e->log);
    }
    if (!check_ok) {
        *len = frame(0x10, NULL, 0, out, cap);
        return 1;
    }
    uint16_t key = (uint16_t)(cmd << 8 | param);
    e->last_cmd = key;
    if (e->cfg.hangup_cmd && e->cfg.hangup_cmd == key) {
        e->hang_up = true;
        return 1;
    }
    for (int i = 0; i < e->cfg.once_count; i++)
        if (e->cfg.once[i].cmd == key && !e->once_done[i]) {
            /* A card being slid on: this request fails once. */
            e->once_done[i] = true;
            if (key == 0x2001)
                e->finds++;
            if (e->cfg.once[i].sw3) {
                *len = frame(e->cfg.once[i].sw3, NULL, 0, out, cap);
            } else {
                *len = frame(0x90, NULL, 0, out, cap);
                out[*len - 1] ^= 0x5A;
            }
            return 1;
        }
    bool faulty = e->cfg.fault != EMU_FAULT_NONE && (e->cfg.fault_cmd == 0 || e->cfg.fault_cmd == key);
    bool inner = faulty && e->cfg.fault == EMU_FAULT_INNER_LEN;
    size_t n = answer(e, cmd, param, out, cap, inner);
    if (faulty && n >= 11) {
        switch (e->cfg.fault) {
        case EMU_FAULT_BAD_CHECK: out[n - 1] ^= 0x5A; break;
        case EMU_FAULT_SHORT: n /= 2; break;
        case EMU_FAULT_SILENT: n = 0; break;
        case EMU_FAULT_LEN_BIG: set_body_len(out, body_len(out) + 10); break;
        case EMU_FAULT_LEN_SMALL: set_body_len(out, body_len(out) - 2); break;
        case EMU_FAULT_LEN_TINY: set_body_len(out, 1); break;
        case EMU_FAULT_BAD_PREAMBLE: out[4] = 0x68; break;
        case EMU_FAULT_INNER_LEN:
        case EMU_FAULT_NONE: break;
        }
    }
    /* Stray bytes and an old reply go before this one. */
    size_t lead = 0;
    uint8_t prefix[sizeof e->cfg.noise + sizeof e->last];
    if (e->cfg.noise_len && (e->cfg.noise_cmd == 0 || e->cfg.noise_cmd == key)) {
        memcpy(prefix, e->cfg.noise, e->cfg.noise_len);
        lead = e->cfg.noise_len;
    }
    if (e->cfg.stale_cmd == key && e->last_len) {
        memcpy(prefix + lead, e->last, e->last_len);
        lead += e->last_len;
    }
    if (n)
        memcpy(e->last, out, n), e->last_len = n;
    if (lead && n + lead <= cap) {
        memmove(out + lead, out, n);
        memcpy(out, prefix, lead);
        n += lead;
    }
    *len = n;
    return 1;
}
