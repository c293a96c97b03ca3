/*
 * Checks a whole JSON text with a non-recursive state machine, then, only when it is valid, walks
 * the top-level object once to copy matching string members into caller-owned strings. Validator
 * keeps one bit per open container to know whether it is inside an object or an array, and reports
 * the first problem as a Fault that describe turns into a message. The fill helpers read without
 * end checks because validation has already guaranteed closing quotes, balanced brackets and
 * complete escapes. Keys stay raw and are decoded only while being compared with the fields, exact
 * match before case-folded match.
 */
#include "json/json_reader.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "json/byte_scan.h"
#include "json/case_fold.h"
#include "json/utf8.h"

namespace json {
namespace {

// Deeper nesting is rejected; the validator keeps one bit per level on the
// stack, so the limit costs 1.3 KB and no recursion.
constexpr int kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(*p)) ++p;
  return p;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---------------------------------------------------------------- validation

// Where and why a text is not valid JSON. at == nullptr: the text ended early.
struct Fault {
  // Null when the fault is tooDeep or the text ended early.
  const char* at;
  const char* context;
  bool tooDeep = false;
};

// Scans the text once from left to right; run() may be called only once per instance because it
// consumes p_.
class Validator {
 public:
  explicit Validator(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Fault> run() {
    // Value: a value must start here; Key: a quoted key must start here; AfterValue: a comma, a
    // closer or the end of the text must follow.
    enum class Next { Value, Key, AfterValue } next = Next::Value;
    int depth = 0;
    for (;;) {
      p_ = skipSpace(p_, end_);
      switch (next) {
        case Next::Value:
          if (p_ == end_) return Fault{nullptr, nullptr};
          if (*p_ == '{' || *p_ == '[') {
            // The check comes before setContainer, so the highest bit index used is kMaxDepth - 1
            // and kinds_ never overflows.
            if (depth == kMaxDepth) return Fault{p_, nullptr, true};
            const bool object = *p_ == '{';
            setContainer(depth++, object);
            p_ = skipSpace(p_ + 1, end_);
            // An empty container closes at once; otherwise a '}' would reach the Key state and be
            // rejected, and after a comma Next::Value still rejects "[1,]".
            if (p_ < end_ && *p_ == (object ? '}' : ']')) {
              ++p_;
              --depth;
              next = Next::AfterValue;
            } else {
              next = object ? Next::Key : Next::Value;
            }
            continue;
          }
          if (auto fault = scalar()) return fault;
          next = Next::AfterValue;
          continue;
        case Next::Key:
          if (p_ == end_) return Fault{nullptr, nullptr};
          if (*p_ != '"') return Fault{p_, "where an object key should begin"};
          if (auto fault = string()) return fault;
          p_ = skipSpace(p_, end_);
          if (p_ == end_) return Fault{nullptr, nullptr};
          if (*p_ != ':') return Fault{p_, "after an object key"};
          ++p_;
          next = Next::Value;
          continue;
        case Next::AfterValue:
          // At depth 0 a finished value must be followed only by white space, so "{} x" fails
          // here.
          if (depth == 0) {
            if (p_ != end_) return Fault{p_, "after the top-level value"};
            return std::nullopt;
          }
          if (p_ == end_) return Fault{nullptr, nullptr};
          // The innermost open container decides what a comma leads to and which closer is
          // accepted.
          const bool object = isObject(depth - 1);
          if (*p_ == ',') {
            ++p_;
            next = object ? Next::Key : Next::Value;
          } else if (*p_ == (object ? '}' : ']')) {
            ++p_;
            --depth;
          } else {
            return Fault{p_, object ? "after an object member" : "after an array element"};
          }
          continue;
      }
    }
  }

 private:
  void setContainer(int depth, bool object) {
    // Level 70 lives in word 1, bit 6; a set bit marks an object and a cleared bit an array, so
    // reused levels are overwritten.
    const uint64_t bit = uint64_t{1} << (depth % 64);
    auto& word = kinds_[depth / 64];
    word = object ? (word | bit) : (word & ~bit);
  }
  bool isObject(int depth) const { return (kinds_[depth / 64] >> (depth % 64)) & 1; }

  std::optional<Fault> scalar() {
    switch (*p_) {
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (*p_ == '-' || isDigit(*p_)) return number();
        return Fault{p_, "where a value should begin"};
    }
  }

  std::optional<Fault> literal(std::string_view word) {
    for (char c : word) {
      if (p_ == end_) return Fault{nullptr, nullptr};
      if (*p_ != c) return Fault{p_, "in a literal"};
      ++p_;
    }
    return std::nullopt;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  std::optional<Fault> number() {
    // After '-', "-x" fails as "in a number", and "-" at the very end fails as an early end.
    if (*p_ == '-') ++p_;
    if (p_ == end_) return Fault{nullptr, nullptr};
    // A leading zero ends the integer part, so in "01" the '1' is then rejected by the caller as
    // coming after the top-level value.
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return Fault{p_, "in a number"};
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return Fault{nullptr, nullptr};
      if (!digits()) return Fault{p_, "after the decimal point of a number"};
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return Fault{nullptr, nullptr};
      if (!digits()) return Fault{p_, "in the exponent of a number"};
    }
    return std::nullopt;
  }

  bool digits() {
    const char* start = p_;
    while (p_ < end_ && isDigit(*p_)) ++p_;
    return p_ != start;
  }

  // p_ is at the opening quote.
  std::optional<Fault> string() {
    ++p_;
    for (;;) {
      // The scan stops at the first byte it treats as special; anything other than a quote or a
      // backslash is rejected just below.
      p_ = scan::skip<scan::StringSpecial>(p_, end_);
      if (p_ == end_) return Fault{nullptr, nullptr};
      if (*p_ == '"') {
        ++p_;
        return std::nullopt;
      }
      if (*p_ != '\\') return Fault{p_, "in a string"};  // a raw control character
      if (++p_ == end_) return Fault{nullptr, nullptr};
      switch (*p_) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          ++p_;
          break;
        case 'u':
          ++p_;
          // Exactly four hex digits are required; the validator does not check surrogate pairing,
          // which readEscape handles later.
          for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ == end_) return Fault{nullptr, nullptr};
            if (hexValue(*p_) < 0) return Fault{p_, "in a \\u escape"};
          }
          break;
        default:
          return Fault{p_, "in a string escape"};
      }
    }
  }

  const char* p_;
  const char* end_;
  std::array<uint64_t, (kMaxDepth + 63) / 64> kinds_{};  // bit set: that level is an object
};

// For "[1,]" this gives "json: invalid character ']' at offset 3 where a value should begin".
std::string describe(const Fault& fault, std::string_view text) {
  if (fault.tooDeep) return "json: nesting deeper than " + std::to_string(kMaxDepth) + " levels";
  if (fault.at == nullptr) return "json: unexpected end of input";
  // The byte is cast to unsigned so that bytes of 0x80 and above print as hex and do not print as
  // negative values.
  const auto c = static_cast<unsigned char>(*fault.at);
  char what[32];
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(what, sizeof what, "character '%c'", c);
  } else {
    std::snprintf(what, sizeof what, "byte 0x%02x", c);
  }
  return std::string("json: invalid ") + what + " at offset " +
         std::to_string(fault.at - text.data()) + " " + fault.context;
}

// ----------------------------------------------------------------- filling
// Everything below runs on text that passed validation.

// Decodes the escape at p (a backslash) to a code point and moves p past it. A
// surrogate pair of \u escapes is one character; a lone surrogate is U+FFFD.
char32_t readEscape(const char*& p) {
  // The kind byte is read before p moves; valid text guarantees it exists.
  const char kind = p[1];
  p += 2;
  switch (kind) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': break;
    default: return static_cast<unsigned char>(kind);  // " \ /
  }
  auto hex4 = [](const char* h) {
    return char32_t((hexValue(h[0]) << 12) | (hexValue(h[1]) << 8) | (hexValue(h[2]) << 4) |
                    hexValue(h[3]));
  };
  const char32_t c = hex4(p);
  p += 4;
  if (c < 0xD800 || c > 0xDFFF) return c;
  if (c <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
    const char32_t low = hex4(p + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      p += 6;
      return 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return 0xFFFD;
}

// p is past the opening quote; returns the position past the closing quote.
const char* skipString(const char* p, const char* end) {
  for (;;) {
    p = scan::skip<scan::StringSpecial>(p, end);
    // There is no end check, because in validated text the scan can stop only at a quote or a
    // backslash.
    if (*p == '"') return p + 1;
    p += 2;  // a backslash and the character after it; \u digits are plain
  }
}

// Replaces out by the decoded string that starts past the opening quote at p;
// returns the position past the closing quote.
const char* decodeString(const char* p, const char* end, std::string& out) {
  // out is assigned, not appended to, so a repeated key leaves only the last value.
  const char* q = scan::skip<scan::DecodeSpecial>(p, end);
  out.assign(p, q);
  if (*q == '"') return q + 1;  // the common case: plain ASCII, one copy
  const char* run = q;          // bytes from run to q are still to be copied
  for (;;) {
    q = scan::skip<scan::DecodeSpecial>(q, end);
    if (*q == '"') {
      out.append(run, q);
      return q + 1;
    }
    if (*q == '\\') {
      out.append(run, q);
      utf8::append(out, readEscape(q));
      run = q;
      continue;
    }
    // Any stop other than a quote or a backslash is treated as the start of a UTF-8 sequence;
    // valid sequences stay in the pending run and are copied unchanged.
    if (const std::size_t n = utf8::sequenceLength(q, end)) {
      q += n;
      continue;
    }
    out.append(run, q);
    // Each invalid byte is replaced on its own: "E4 B8" before the quote fails twice, since E4's
    // third byte is the quote, and gives two U+FFFD.
    out.append(utf8::kReplacement, 3);
    run = ++q;
  }
}

// Skips the value at p, which is not a string.
const char* skipValue(const char* p, const char* end) {
  if (*p != '{' && *p != '[') {  // a number or a literal
    while (p < end && *p != ',' && *p != '}' && *p != ']' && !isSpace(*p)) ++p;
    return p;
  }
  std::size_t depth = 0;
  for (;;) {
    switch (*p) {
      case '"':
        // Strings are skipped whole so that brackets inside them do not change depth.
        p = skipString(p + 1, end);
        continue;
      case '{': case '[':
        ++depth;
        break;
      case '}': case ']':
        // The opening bracket raised depth to 1, so the match for the outermost closer returns.
        if (--depth == 0) return p + 1;
        break;
    }
    ++p;
  }
}

// An object key as it stands in the text, escapes not yet decoded.
struct RawKey {
  std::string_view text;
  bool plain;  // no escapes and no non-ASCII bytes: the text is the key
};

// The code points of a raw key, decoded.
class KeyReader {
 public:
  explicit KeyReader(std::string_view raw) : p_(raw.data()), end_(raw.data() + raw.size()) {}
  bool done() const { return p_ == end_; }
  // Invalid UTF-8 in a key reads as U+FFFD, one per byte.
  char32_t next() { return *p_ == '\\' ? readEscape(p_) : utf8::next(p_, end_); }

 private:
  const char* p_;
  const char* end_;
};

bool exactMatch(const RawKey& key, std::string_view name) {
  // A plain key is compared byte for byte; otherwise each decoded code point is re-encoded as
  // UTF-8 and compared with the next slice of name.
  if (key.plain) return key.text == name;
  KeyReader reader(key.text);
  std::size_t at = 0;
  while (!reader.done()) {
    char buf[4];
    const std::size_t n = utf8::encode(reader.next(), buf);
    // The size test runs first so compare never reaches past name; at never exceeds name.size().
    if (name.size() - at < n || name.compare(at, n, buf, n) != 0) return false;
    at += n;
  }
  return at == name.size();
}

bool foldedMatch(const RawKey& key, std::string_view name) {
  KeyReader reader(key.text);
  const char* p = name.data();
  const char* const end = p + name.size();
  // Simple folding is one-to-one, so both sides advance one code point at a time.
  while (!reader.done() && p < end) {
    if (simpleFold(reader.next()) != simpleFold(utf8::next(p, end))) return false;
  }
  // Both sides must run out together: "ab" does not match "a".
  return reader.done() && p == end;
}

const StringField* findField(const RawKey& key, std::span<const StringField> fields) {
  for (const StringField& f : fields)
    if (exactMatch(key, f.key)) return &f;
  // The exact pass covers every field first, so with fields "ID" and "id" the key "id" picks "id".
  for (const StringField& f : fields)
    if (foldedMatch(key, f.key)) return &f;
  return nullptr;
}

// p is past the opening quote; returns the position past the closing quote.
const char* readKey(const char* p, const char* end, RawKey& key) {
  const char* const start = p;
  bool plain = true;
  for (;;) {
    p = scan::skip<scan::DecodeSpecial>(p, end);
    if (*p == '"') break;
    // Any escape or non-ASCII byte forces the slower decoding comparison.
    plain = false;
    // A backslash skips the byte after it, so \" does not end the key.
    p += *p == '\\' ? 2 : 1;
  }
  key = RawKey{std::string_view(start, static_cast<std::size_t>(p - start)), plain};
  return p + 1;
}

const char* kindOf(char first) {
  switch (first) {
    case '{': return "an object";
    case '[': return "an array";
    case '"': return "a string";
    case 't': case 'f': return "a boolean";
    case 'n': return "null";
    // On validated text the only other first bytes are '-' and digits.
    default: return "a number";
  }
}

}  // namespace

bool isValidJson(std::string_view text) { return !Validator(text).run().has_value(); }

std::expected<void, DecodeError> decodeStringFields(std::string_view text,
                                                    std::span<const StringField> fields) {
  // Validation must come first; every fill helper below depends on its guarantees.
  if (auto fault = Validator(text).run())
    return std::unexpected(DecodeError{DecodeError::Kind::Syntax, describe(*fault, text)});

  const char* const end = text.data() + text.size();
  const char* p = skipSpace(text.data(), end);
  // Valid text is never empty, so p is inside the text, and a top-level value starting with 'n'
  // can only be null.
  if (*p == 'n') return {};
  if (*p != '{') {
    return std::unexpected(DecodeError{DecodeError::Kind::NotObject,
                                       std::string("json: the text is ") + kindOf(*p) +
                                           ", not an object"});
  }

  std::optional<DecodeError> mismatch;  // the first one; later members still apply
  ++p;
  for (;;) {
    p = skipSpace(p, end);
    if (*p == '}') break;
    RawKey key;
    p = readKey(p + 1, end, key);
    // In valid text the first non-space byte after the key is the colon.
    p = skipSpace(skipSpace(p, end) + 1, end);  // past the colon
    const StringField* field = findField(key, fields);
    if (*p == '"') {
      p = field ? decodeString(p + 1, end, *field->target) : skipString(p + 1, end);
    } else {
      // Unmatched keys and null values never count as a mismatch.
      if (field && *p != 'n' && !mismatch) {
        mismatch = DecodeError{DecodeError::Kind::TypeMismatch,
                               std::string("json: cannot store ") + kindOf(*p) +
                                   " in string field \"" + std::string(field->key) + "\""};
      }
      // Nested objects and arrays are skipped whole; only top-level members can fill fields.
      p = skipValue(p, end);
    }
    p = skipSpace(p, end);
    // After a member comes either ',' or '}', and the '}' ends the loop at the next turn.
    if (*p == ',') ++p;
  }
  if (mismatch) return std::unexpected(std::move(*mismatch));
  return {};
}

}  // namespace json
