// The Host names a restricted service answers to, against DNS rebinding: a
// page whose own name has been re-pointed at this machine sends its requests
// as same-origin ones, without Origin, but with its own name in Host.
//
// HostAllowList allows a Host header value (a port after the name ignored,
// letters compared in lower case, one trailing "." ignored) when it is:
//   - empty (an HTTP/1.0 client without Host; no browser sends that);
//   - an IP literal: dotted IPv4, or IPv6 in brackets;
//   - "localhost";
//   - the machine's host name (given at construction);
//   - one of the listed names.
// Anything else, a malformed value included, is not allowed.
//
// hostOfHostHeader: the name part of a Host value as compared here ("" for a
// malformed value such as an unclosed bracket). parseHostList: the names of a
// list separated by commas and blanks, in that form. thisHostName: the name
// gethostname gives, or "" when it fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace webserver {

std::string hostOfHostHeader(std::string_view value);
std::vector<std::string> parseHostList(std::string_view text);
std::string thisHostName();

class HostAllowList {
 public:
  HostAllowList(std::vector<std::string> names, std::string_view machineName);
  bool allows(std::string_view hostHeader) const;

 private:
  std::vector<std::string> names_;  // normalised: listed names, "localhost", the machine's name
};

}  // namespace webserver
