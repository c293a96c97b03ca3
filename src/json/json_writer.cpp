#include "json/json_writer.h"

#include <cstring>

#include "json/byte_scan.h"
#include "json/utf8.h"

namespace json {
namespace {

// The longest text one input byte can turn into: \u00xx or \ufffd.
constexpr std::size_t kMaxEscape = 6;

// Extra room, beyond one output byte per input byte, that a round of
// appendQuoted may spend on escapes before it makes more.
constexpr std::size_t kSlack = 256;

// Writes the quoted form of [p, end) to w, up to where its escapes would
// outgrow the room: on entry limit - w >= (end - p) + kMaxEscape. Plain bytes
// and valid UTF-8 keep their length, so only escapes use the room. Returns the
// new w; p is where the next round starts.
char* quoteInto(const char*& p, const char* end, char* w, char* limit) {
  auto put = [&w](std::string_view text) {
    std::memcpy(w, text.data(), text.size());
    w += text.size();
  };
  while (p < end) {
    const char* stop = scan::copy<scan::WriteSpecial>(p, end, w);
    w += stop - p;
    p = stop;
    if (p == end || static_cast<std::size_t>(limit - w) < static_cast<std::size_t>(end - p) + kMaxEscape)
      break;
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t n = utf8::sequenceLength(p, end);
      if (n == 0) {
        put("\\ufffd");
        ++p;
      } else if (n == 3 && c == 0xE2 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) {
        put(p[2] == '\xA8' ? "\\u2028" : "\\u2029");
        p += 3;
      } else {
        std::memcpy(w, p, n);
        w += n;
        p += n;
      }
      continue;
    }
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case '\t': put("\\t"); break;
      case '<': put("\\u003c"); break;
      case '>': put("\\u003e"); break;
      case '&': put("\\u0026"); break;
      default: {  // the other control characters
        static constexpr char kHex[] = "0123456789abcdef";
        const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(code, sizeof code));
      }
    }
    ++p;
  }
  return w;
}

}  // namespace

// Each round makes room for every remaining byte as it is plus kSlack, and
// writes straight into the string, so a long plain run (a Base64 photo) is
// read once and written once. Text full of escapes takes more rounds.
void appendQuoted(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  out.push_back('"');
  while (p < end) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + static_cast<std::size_t>(end - p) + kSlack,
                             [&](char* buf, std::size_t n) {
                               return static_cast<std::size_t>(quoteInto(p, end, buf + at, buf + n) - buf);
                             });
  }
  out.push_back('"');
}

void appendStringObject(std::string& out, std::span<const Member> members, bool indent) {
  if (members.empty()) {
    out.append("{}");
    return;
  }
  std::size_t size = 2;
  for (const Member& m : members) size += m.key.size() + m.value.size() + 10;
  out.reserve(out.size() + size);
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    if (indent) out.append("\n  ");
    appendQuoted(out, members[i].key);
    out.append(indent ? ": " : ":");
    appendQuoted(out, members[i].value);
  }
  if (indent) out.push_back('\n');
  out.push_back('}');
}

}  // namespace json
