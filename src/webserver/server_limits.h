// ServerLimits: the time-outs and connection caps of the HTTP frame.
//
//   idle        a connection waiting for the first byte of a request (also
//               the first one after connecting): closed after 60 s;
//   request     a request whose header section and body are not complete
//               30 s after its first byte: closed;
//   write       a reply the client takes no byte of for 30 s: the
//               connection is reset, so the kernel drops what it holds;
//   perAddress  open connections from one peer other than loopback
//               (127.0.0.0/8, ::1): 32 (a browser opens at most 6 per host);
//               an IPv4 peer is its address, an IPv6 peer its /64;
//   total       open connections in all: 4,096, well below the descriptor
//               and task limits of the service;
//   loopbackReserve  of the total, the slots that only loopback clients
//               may take: 256, so remote peers together hold at most 3,840
//               and the front desk on this host always gets in.
// A connection over a cap is closed at once. No time-out applies while a
// request's handler runs.
//
// FOR TESTS ONLY: the environment variable CORVELLE_TEST_HTTP_LIMITS
// overrides them, so that a test need not wait a minute. It is a list of
// name=value pairs separated by commas: idle_ms, request_ms, write_ms,
// per_address, total, loopback_reserve, and fail_accept=N, which makes taking the Nth accepted
// connection throw std::bad_alloc (once), to show that a failure there costs
// only that connection. Unknown names and malformed values are ignored.
// Operators have no use for it; the defaults are the service's behaviour.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace webserver {

struct ServerLimits {
  std::chrono::milliseconds idle{60'000};
  std::chrono::milliseconds request{30'000};
  std::chrono::milliseconds write{30'000};
  std::size_t perAddress = 32;
  std::size_t total = 4096;
  std::size_t loopbackReserve = 256;
  std::size_t failAccept = 0;  // 0: never

  // The defaults, overridden by the test variable when it is set.
  static ServerLimits fromEnvironment();
  // The defaults overridden by a text in the test variable's format.
  static ServerLimits parse(std::string_view text);
};

}  // namespace webserver
