// PeerOutage: how a network writer (mail, connection) behaves while its peer
// cannot be reached, so that a dead or stuck peer costs one time-out per try
// instead of one per line.
//
// After a failed connect or write the writer drops its lines for a back-off,
// 1 s at first and doubling after every failed try up to 60 s; the first line
// after the back-off tries the peer again. The failure that begins an outage
// is reported once (failed() returns it, with the back-off appended); failed
// tries during the outage are not. The first line the peer takes again ends
// the outage, and recovered() then returns a report with the number of lines
// lost since it began (the failed ones included). Not synchronised: the
// writer's own mutex guards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "logging/base/error.h"

namespace logging {

struct BackOff {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{60000};
};

class PeerOutage {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerOutage(BackOff backOff) : backOff_(backOff) {}

  // True when the line is to be dropped now (it is counted as lost).
  bool dropping(Clock::time_point now);
  // The line failed with `err` at `now`: the report when this begins an
  // outage, nothing for a failed try during one.
  std::optional<Error> failed(const Error& err, Clock::time_point now);
  // The peer took a line: the report when this ends an outage, else nothing.
  std::optional<std::string> recovered(std::string_view peer);
  // The report of an outage still going on (told at close), else nothing.
  std::optional<std::string> stillOut(std::string_view peer) const;

  bool active() const { return active_; }
  std::chrono::milliseconds currentBackOff() const { return wait_; }

 private:
  const BackOff backOff_;
  bool active_ = false;
  std::chrono::milliseconds wait_{0};
  Clock::time_point retryAt_{};
  std::uint64_t lost_ = 0;
};

}  // namespace logging
