// Slow, obviously correct references for the JSON tests: one byte at a time,
// written apart from the module's own UTF-8 helpers.
#pragma once

#include <string>
#include <string_view>

namespace json_test {

// s with each byte outside a valid UTF-8 sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);

// s as a quoted JSON string under the service's escaping rules.
std::string quote(std::string_view s);

}  // namespace json_test
