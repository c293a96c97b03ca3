// Canonical header names: the first letter and every letter after a hyphen in
// upper case, every other letter in lower case ("content-type" becomes
// "Content-Type"). A name holding a byte that is not allowed in a header name
// (a blank, a colon, a control or non-ASCII byte) is left as it is.
#pragma once

#include <string>
#include <string_view>

namespace webserver {

// Writes the canonical form of name into out (out's capacity is reused).
void canonicalHeaderName(std::string_view name, std::string& out);
std::string canonicalHeaderName(std::string_view name);

// Whether name, put in canonical form, equals canonical. Allocates nothing.
bool canonicalNameEquals(std::string_view canonical, std::string_view name);

}  // namespace webserver
