// The reader tool's parsing of what a card reader sends: the input as a raw
// reply frame, and the input wrapped into a well-formed frame (so the
// fuzzer need not find check bytes) whose data is then taken as a
// fixed-information reply with and without fingerprints, as a SAM id and as
// UTF-16 text.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cardinfo.h"
#include "frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sam_reply r;
  sam_decode_reply(data, size, &r);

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
