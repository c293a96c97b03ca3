// Bulk byte scans of the JSON reader and writer (internal to the json module).
// skip<Class>(p, end) returns the first position in [p, end) whose byte
// belongs to Class, or end; copy<Class>(p, end, out) does the same and copies
// the bytes before that position to out. A class says what stops a scan in three ways that
// must agree: per byte, per 8-byte word (SWAR, the portable path) and per
// 16-byte block (SSE2, taken where the compiler targets it, as on x86-64; the
// sign bit of each byte of the block's mask marks a stop). Loads never reach
// past end.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json::scan {

namespace swar {
inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;
// Non-zero when some byte of w is below n (n <= 0x80).
constexpr uint64_t anyBelow(uint64_t w, unsigned n) { return (w - kOnes * n) & ~w & kHighs; }
// Non-zero when some byte of w equals c.
constexpr uint64_t anyEqual(uint64_t w, unsigned char c) { return anyBelow(w ^ (kOnes * c), 1); }
}  // namespace swar

// Inside a JSON string as the validator sees it: the closing quote, a
// backslash, or a raw control character (invalid).
struct StringSpecial {
  static bool byte(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }
  static uint64_t word(uint64_t w) {
    return swar::anyEqual(w, '"') | swar::anyEqual(w, '\\') | swar::anyBelow(w, 0x20);
  }
#if defined(__SSE2__)
  static __m128i block(__m128i x) {
    return _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));  // x <= 0x1F
  }
#endif
};

// Inside a valid JSON string as the decoder sees it: the closing quote, a
// backslash, or a non-ASCII byte that needs a UTF-8 check.
struct DecodeSpecial {
  static bool byte(unsigned char c) { return c == '"' || c == '\\' || c >= 0x80; }
  static uint64_t word(uint64_t w) {
    return swar::anyEqual(w, '"') | swar::anyEqual(w, '\\') | (w & swar::kHighs);
  }
#if defined(__SSE2__)
  static __m128i block(__m128i x) {
    const __m128i m =
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
    return _mm_or_si128(m, x);  // the sign bit of x itself marks >= 0x80
  }
#endif
};

// Bytes the writer cannot copy as they are: control characters, '"', '\\',
// '<', '>', '&', and non-ASCII bytes (checked for UTF-8, U+2028 and U+2029).
struct WriteSpecial {
  static bool byte(unsigned char c) {
    return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  static uint64_t word(uint64_t w) {
    return swar::anyBelow(w, 0x20) | (w & swar::kHighs) | swar::anyEqual(w, '"') |
           swar::anyEqual(w, '\\') | swar::anyEqual(w, '<') | swar::anyEqual(w, '>') |
           swar::anyEqual(w, '&');
  }
#if defined(__SSE2__)
  static __m128i block(__m128i x) {
    // As signed bytes, x < 0x20 holds for control characters and for >= 0x80.
    // '"' (0x22) and '&' (0x26) differ only in bit 2, '<' and '>' only in bit 1.
    const __m128i ctl = _mm_cmplt_epi8(x, _mm_set1_epi8(0x20));
    const __m128i amp = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'));
    const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
    const __m128i backslash = _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'));
    return _mm_or_si128(_mm_or_si128(ctl, amp), _mm_or_si128(angle, backslash));
  }
#endif
};

// The scans with kCopy also copy what they pass over to out: the bytes of
// [p, result) go to out, and bytes of [result, end) may be stored after them,
// never past out + (end - p). The writer appends plain runs this way while it
// reads them, so each byte is loaded once.
template <class Class, bool kCopy = false>
const char* skipBytewise(const char* p, const char* end, char* out = nullptr) {
  while (p < end && !Class::byte(static_cast<unsigned char>(*p))) {
    if constexpr (kCopy) *out++ = *p;
    ++p;
  }
  return p;
}

// The word test only says whether a word holds a stop byte; the byte loop
// then finds which one.
template <class Class, bool kCopy = false>
const char* skipSwar(const char* p, const char* end, char* out = nullptr) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (Class::word(w)) break;
    if constexpr (kCopy) {
      std::memcpy(out, &w, 8);
      out += 8;
    }
    p += 8;
  }
  return skipBytewise<Class, kCopy>(p, end, out);
}

#if defined(__SSE2__)
// Long runs go 64 bytes per test; the block holding the stop is then found
// 16 bytes at a time.
template <class Class, bool kCopy = false>
const char* skipSse2(const char* p, const char* end, char* out = nullptr) {
  auto load = [](const char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  auto store = [](char* at, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(at), x); };
  while (end - p >= 64) {
    const __m128i x0 = load(p), x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    const __m128i m = _mm_or_si128(_mm_or_si128(Class::block(x0), Class::block(x1)),
                                   _mm_or_si128(Class::block(x2), Class::block(x3)));
    if (_mm_movemask_epi8(m) != 0) break;
    if constexpr (kCopy) {
      store(out, x0);
      store(out + 16, x1);
      store(out + 32, x2);
      store(out + 48, x3);
      out += 64;
    }
    p += 64;
  }
  while (end - p >= 16) {
    const __m128i x = load(p);
    if constexpr (kCopy) store(out, x);  // the bytes past a stop are left for later
    const int bits = _mm_movemask_epi8(Class::block(x));
    if (bits != 0) return p + __builtin_ctz(static_cast<unsigned>(bits));
    if constexpr (kCopy) out += 16;
    p += 16;
  }
  return skipSwar<Class, kCopy>(p, end, out);
}
#endif

template <class Class>
inline const char* skip(const char* p, const char* end) {
#if defined(__SSE2__)
  return skipSse2<Class>(p, end);
#else
  return skipSwar<Class>(p, end);
#endif
}

template <class Class>
inline const char* copy(const char* p, const char* end, char* out) {
#if defined(__SSE2__)
  return skipSse2<Class, true>(p, end, out);
#else
  return skipSwar<Class, true>(p, end, out);
#endif
}

}  // namespace json::scan
