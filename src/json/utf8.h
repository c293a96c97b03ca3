// UTF-8 helpers of the JSON reader and writer (internal to the json module).
// A valid sequence is the shortest encoding of a Unicode scalar value: no
// overlong forms, no surrogates (ED A0..ED BF), nothing above U+10FFFF. A byte
// that does not begin a valid sequence is one invalid byte and stands for one
// U+FFFD, so "E4 B8" at the end of a text is two invalid bytes.
#pragma once

#include <cstddef>
#include <string>

namespace json::utf8 {

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length (2 to 4) of the valid sequence at p, or 0 when p[0] does not begin
// one. p[0] must be at least 0x80 and p < end.
inline std::size_t sequenceLength(const char* p, const char* end) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  const std::size_t avail = static_cast<std::size_t>(end - p);
  const unsigned char b0 = s[0];
  auto cont = [&](std::size_t i) { return i < avail && (s[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 2) return 0;
    const unsigned char b1 = s[1];
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // E0: no overlongs
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // ED: no surrogates
    return (b1 >= lo && b1 <= hi && cont(2)) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 2) return 0;
    const unsigned char b1 = s[1];
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // F0: no overlongs
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // F4: nothing past U+10FFFF
    return (b1 >= lo && b1 <= hi && cont(2) && cont(3)) ? 4 : 0;
  }
  return 0;
}

// The code point of a valid sequence of length n (as sequenceLength gave it).
inline char32_t decode(const char* p, std::size_t n) {
  const auto* s = reinterpret_cast<const unsigned char*>(p);
  switch (n) {
    case 2: return (char32_t(s[0] & 0x1F) << 6) | (s[1] & 0x3F);
    case 3: return (char32_t(s[0] & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    default:
      return (char32_t(s[0] & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
             (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
  }
}

// Writes the encoding of c (a scalar value) to buf; returns its length.
inline std::size_t encode(char32_t c, char* buf) {
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  buf[0] = static_cast<char>(0xF0 | (c >> 18));
  buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  buf[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

inline void append(std::string& out, char32_t c) {
  char buf[4];
  out.append(buf, encode(c, buf));
}

// Reads one code point of possibly invalid UTF-8 at p < end: an invalid byte
// reads as U+FFFD and advances one byte.
inline char32_t next(const char*& p, const char* end) {
  const auto b0 = static_cast<unsigned char>(*p);
  if (b0 < 0x80) {
    ++p;
    return b0;
  }
  const std::size_t n = sequenceLength(p, end);
  if (n == 0) {
    ++p;
    return 0xFFFD;
  }
  const char32_t c = decode(p, n);
  p += n;
  return c;
}

}  // namespace json::utf8
