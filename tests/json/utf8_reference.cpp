#include "utf8_reference.h"

#include <cstdio>

namespace json_test {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when s[i] begins none.
std::size_t validLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t c = 0;
  if (b < 0x80) return 1;
  if ((b >> 5) == 0x6) n = 2, c = b & 0x1F;
  else if ((b >> 4) == 0xE) n = 3, c = b & 0x0F;
  else if ((b >> 3) == 0x1E) n = 4, c = b & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xC0) != 0x80) return 0;
    c = (c << 6) | (t & 0x3F);
  }
  const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string sanitize(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = validLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t n = validLength(s, i);
    std::string_view seq = n ? s.substr(i, n) : s.substr(i, 1);
    i += seq.size();
    if (n == 0) out += "\\ufffd";
    else if (seq == "\xE2\x80\xA8") out += "\\u2028";
    else if (seq == "\xE2\x80\xA9") out += "\\u2029";
    else if (b == '"') out += "\\\"";
    else if (b == '\\') out += "\\\\";
    else if (b == '\n') out += "\\n";
    else if (b == '\r') out += "\\r";
    else if (b == '\t') out += "\\t";
    else if (b < 0x20 || b == '<' || b == '>' || b == '&') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out.append(seq);
    }
  }
  return out + "\"";
}

}  // namespace json_test
