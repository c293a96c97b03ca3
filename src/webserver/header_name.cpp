#include "webserver/header_name.h"

namespace webserver {

namespace {

// The bytes allowed in a header name (an RFC 9110 token).
bool isTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool isToken(std::string_view name) {
  for (unsigned char c : name) {
    if (!isTokenByte(c)) return false;
  }
  return true;
}

// The canonical form of the byte at a position: upper is whether it starts
// the name or follows a hyphen.
char canonicalByte(char c, bool upper) {
  if (upper && c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  if (!upper && c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c;
}

}  // namespace

void canonicalHeaderName(std::string_view name, std::string& out) {
  out.assign(name);
  if (!isToken(name)) return;
  bool upper = true;
  for (char& c : out) {
    c = canonicalByte(c, upper);
    upper = c == '-';
  }
}

std::string canonicalHeaderName(std::string_view name) {
  std::string out;
  canonicalHeaderName(name, out);
  return out;
}

bool canonicalNameEquals(std::string_view canonical, std::string_view name) {
  if (canonical.size() != name.size()) return false;
  if (!isToken(name)) return canonical == name;
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (canonicalByte(name[i], upper) != canonical[i]) return false;
    upper = name[i] == '-';
  }
  return true;
}

}  // namespace webserver
