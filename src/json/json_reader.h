// The JSON reader: strict RFC 8259 validation of the whole text first (white
// space only blank, tab, CR, LF; raw control characters in strings invalid),
// then one pass that fills string fields of a flat record. No DOM is built.
//
// Filling rules: a top-level null sets nothing and succeeds; any other
// non-object top-level value sets nothing and fails (NotObject). Each object
// key, decoded, is matched against the fields: exact match first, otherwise the
// first field in declaration order equal under Unicode simple case folding.
// A matched string value sets the field (escapes decoded, invalid UTF-8 bytes
// and unpaired surrogate escapes become U+FFFD); null leaves it; a number,
// bool, object or array leaves it and makes the result TypeMismatch once the
// remaining members have been applied. Repeated keys apply in order.
//
// Details of this reader: nesting deeper than 10000 arrays and objects is
// invalid (validation keeps no recursion, so deep texts cannot exhaust the
// stack). A valid UTF-8 sequence is the shortest form of a scalar value, so
// overlong forms, encoded surrogates (ED A0..) and code points past U+10FFFF
// are invalid: each byte that is not part of a valid sequence becomes one
// U+FFFD. Numbers are checked against the grammar and never converted. Case
// folding follows the simple foldings of Unicode 14 (so U+212A KELVIN SIGN
// matches "k" and U+017F LONG S matches "s"). Field keys must be valid UTF-8.
// DecodeError::message is one short English line starting with "json: ",
// fit to follow "Err=" in a log line, e.g. "json: invalid character '}' at
// offset 7 after the top-level value" or "json: cannot store a number in
// string field \"serverPort\"". Failures are returned as values; nothing is logged here.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace json {

struct DecodeError {
  enum class Kind { Syntax, NotObject, TypeMismatch };
  Kind kind;
  std::string message;  // a human-readable description
};

struct StringField {
  std::string_view key;
  std::string* target;
};

// True when text is exactly one valid JSON value (surrounding white space allowed).
// Invalid UTF-8 inside strings does not make the text invalid.
bool isValidJson(std::string_view text);

std::expected<void, DecodeError> decodeStringFields(std::string_view text,
                                                    std::span<const StringField> fields);

}  // namespace json
