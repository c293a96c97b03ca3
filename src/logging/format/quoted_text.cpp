#include "logging/format/quoted_text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace logging {

namespace {

struct Interval {
  char32_t lo, hi;
};

constexpr Interval kPrintable[] = {
#include "logging/format/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

// Decodes the UTF-8 sequence at the front of s. Returns the code point and its
// length, or length 0 when the first byte does not begin a valid sequence
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::pair<char32_t, std::size_t> decode(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

}  // namespace

bool isPrintable(char32_t c) {
  if (c == U' ') return true;
  const auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), c,
                                   [](char32_t v, const Interval& r) { return v < r.lo; });
  return it != std::begin(kPrintable) && c <= std::prev(it)->hi;
}

void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  appendEscaped(out, text, true);
  out += '"';
}

void appendEscaped(std::string& out, std::string_view text, bool quoteMarks) {
  while (!text.empty()) {
    const auto [cp, len] = decode(text);
    if (len == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    if ((cp == U'"' && quoteMarks) || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrintable(cp)) {
      out.append(text.substr(0, len));
    } else {
      switch (cp) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          if (cp < 0x20) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    text.remove_prefix(len);
  }
}

}  // namespace logging
