// PeerOutage: how a network writer (mail, connection) behaves while its peer
// cannot be reached, so that a dead or stuck peer costs one time-out per try
// instead of one per line, and a peer that comes back gets every line written
// since it answers again.
//
// After a failed connect or write the peer is in an outage, and the writer
// tries it again only after a back-off: every `first` (1 s) for the first
// `steadyFor` (a minute) of the outage, then doubling after each failed try up
// to `longest` (60 s). Lines that come during the back-off are held (the most
// recent ones, up to holdLines lines and holdBytes bytes; older ones beyond
// that are dropped and counted lost). The first line after the back-off is a
// try: the writer sends the held lines, oldest first, then that line; a try
// that fails keeps what it could not send for the next try. So a peer that
// comes back loses none of the lines written after its return, as long as
// they fit in the hold. The line whose failure began the outage is lost.
//
// The failure that begins an outage is reported once (failed() returns it,
// with the back-off appended); failed tries are not. The first try the peer
// takes ends the outage, and recovered() then returns a report with the
// number of lines lost since it began. Not synchronised: the writer's own
// mutex guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "logging/base/error.h"

namespace logging {

struct BackOff {
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{60000};
  std::chrono::milliseconds steadyFor{60000};  // tries every `first` this long
  std::size_t holdLines = 1000;
  std::size_t holdBytes = 1u << 20;
};

class PeerOutage {
 public:
  using Clock = std::chrono::steady_clock;

  explicit PeerOutage(BackOff backOff) : backOff_(backOff) {}

  // True when the line is held for the next try (an outage, before its retry
  // time); false when the writer is to send (no outage, or a try is due).
  bool holding(std::string_view line, Clock::time_point now);
  // A try is due: the held lines, oldest first, with `line` last. The writer
  // sends them from the front and pops what the peer took.
  std::deque<std::string>& tryWith(std::string_view line);
  std::deque<std::string>& held() { return held_; }
  void sent();  // the front line went out

  // A send failed with `err` at `now`: the report when this begins an
  // outage (the line is then lost and not held), nothing for a failed try.
  std::optional<Error> failed(const Error& err, Clock::time_point now);
  // The peer took a line: the report when this ends an outage, else nothing.
  std::optional<std::string> recovered(std::string_view peer);
  // The report of an outage still going on (told at close; the held lines
  // count as lost), else nothing.
  std::optional<std::string> stillOut(std::string_view peer) const;

  bool active() const { return active_; }
  std::chrono::milliseconds currentBackOff() const { return wait_; }

 private:
  void hold(std::string_view line);

  const BackOff backOff_;
  bool active_ = false;
  Clock::time_point began_{};
  std::chrono::milliseconds wait_{0};
  Clock::time_point retryAt_{};
  std::uint64_t lost_ = 0;
  std::deque<std::string> held_;
  std::size_t heldBytes_ = 0;
};

}  // namespace logging
