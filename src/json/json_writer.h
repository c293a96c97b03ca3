// The JSON writer for reply records: objects of string members, compact or
// indented by two blanks, with the service's string escaping:
//   \" \\ \n \r \t; other bytes < 0x20 as \u00xx (lower-case hex);
//   < > & as \u003c \u003e \u0026; U+2028/U+2029 as \u2028/\u2029;
//   each byte outside valid UTF-8 as \ufffd; "/" and DEL unescaped.
// Valid UTF-8 is the shortest form of a scalar value (as for the reader), so
// a truncated or overlong sequence gives one \ufffd per byte.
// Long runs of plain bytes (Base64 photos) are copied in bulk, each byte read
// once. Encoding cannot fail, and nothing is logged here.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace json {

struct Member {
  std::string_view key;
  std::string_view value;
};

// Appends s as a quoted JSON string.
void appendQuoted(std::string& out, std::string_view s);

// Appends {"k":"v",...} (compact) or the indented form; no trailing line feed.
// An empty object is {} in both forms.
void appendStringObject(std::string& out, std::span<const Member> members, bool indent);

}  // namespace json
