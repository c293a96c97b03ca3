// Config: the service's settings from config/config.json.
//   ServerPort ("serverPort"): the web API's TCP port as text; required, and
//     only ever tested for being non-empty.
//   ListenAddress ("listenAddress"): the address to listen on (a literal IPv4
//     or IPv6 address); empty means every address.
//   AllowedOrigins ("allowedOrigins"): the web origins that may call the web
//     API, separated by commas or blanks; empty means any origin.
//   AllowedHosts ("allowedHosts"): further names the service answers to in
//     Host while AllowedOrigins is set, besides IP literals, "localhost" and
//     the machine's host name; separated by commas or blanks.
//   AuditLog ("auditLog"): the file below logs/ that gets one line per reader
//     operation (see audit_trail.h); empty means no audit trail.
// The optional members keep the file of older installations valid.
#pragma once

#include <string>

namespace service {

struct Config {
  std::string ServerPort;
  std::string ListenAddress;
  std::string AllowedOrigins;
  std::string AllowedHosts;
  std::string AuditLog;
};

}  // namespace service
