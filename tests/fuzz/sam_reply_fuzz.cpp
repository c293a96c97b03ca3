// The reader tool's parsing of what a card reader sends: the input as a raw
// reply frame, as the byte stream a reader sends back to one request (stray
// bytes before the preamble included), and the input wrapped into a
// well-formed frame (so the fuzzer need not find check bytes) whose data is
// then taken as a fixed-information reply with and without fingerprints, as
// a SAM id and as UTF-16 text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cardinfo.h"
#include "frame.h"

namespace {

// A link that answers every request with the input's bytes, in pieces of
// what is asked for, and times out when they are used up.
struct StreamLink {
  sam_link base;
  const uint8_t* data;
  size_t size, at;
};

link_status streamSend(sam_link*, const uint8_t*, size_t, const uint8_t*, size_t, long) {
  return LINK_OK;
}

link_status streamRecv(sam_link* l, int, uint8_t* buf, size_t len, long) {
  auto* s = reinterpret_cast<StreamLink*>(l);
  size_t n = len < s->size - s->at ? len : s->size - s->at;
  if (n) std::memcpy(buf, s->data + s->at, n);
  s->at += n;
  return n == len ? LINK_OK : LINK_TIMEOUT;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sam_reply r;
  sam_decode_reply(data, size, &r);

  StreamLink link{{streamSend, streamRecv, nullptr, {}, 0}, data, size, 0};
  static uint8_t replyBuf[SAM_MAX_BODY];
  frame_result why;
  if (sam_exchange(&link.base, 0x11, 0xFF, nullptr, 0, 1000, replyBuf, &r, &why) == EX_OK &&
      (r.len > SAM_MAX_DATA || r.data != replyBuf + 3))
    __builtin_trap();

  if (size > SAM_MAX_DATA) return 0;
  std::vector<uint8_t> frame(SAM_HEAD_LEN + 3 + size + 1);
  const size_t body = 3 + size + 1;
  for (size_t i = 0; i < SAM_PREAMBLE_LEN; ++i) frame[i] = sam_preamble[i];
  frame[5] = static_cast<uint8_t>(body >> 8);
  frame[6] = static_cast<uint8_t>(body);
  frame[9] = 0x90;
  for (size_t i = 0; i < size; ++i) frame[10 + i] = data[i];
  frame.back() = sam_xor(frame.data() + 5, frame.size() - 6);
  if (sam_decode_reply(frame.data(), frame.size(), &r) != FRAME_OK || r.len != size) __builtin_trap();

  for (int withFp = 0; withFp < 2; ++withFp) {
    card_parts p;
    if (card_split(r.data, r.len, withFp, &p) != 0) continue;
    card_text t;
    card_parse_text(p.text, &t);
    fp_finger f[2];
    fp_parse(p.fp, p.fp_len, f);
  }
  char id[80];
  sam_id_format(r.data, r.len, id, sizeof id);
  char text[96];
  utf16le_to_utf8(r.data, r.len, text, sizeof text);
  return 0;
}
