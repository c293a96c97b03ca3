// LogThrottle: lets log lines of one kind out at about one per interval,
// from whatever thread, and counts the ones held back; the count goes out
// with the next line let out. A few separate events in a row (a burst of up
// to five) all go out; a flood gets one line per interval. For the lines
// that a client can cause at will (a refused origin, a cancelled read, a
// connection ended by a fault), so that a flood of requests cannot flood
// the log.
//
// escapeForLog: text from outside (a client's origin or path) as a log
// message may carry it: the escapes of the JSON console line, without
// quotes (see logging/format/quoted_text.h), so invalid UTF-8, controls and
// format characters such as U+202E cannot forge or reorder a line.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace webserver {

class LogThrottle {
 public:
  static constexpr int kBurst = 5;

  explicit LogThrottle(std::chrono::milliseconds interval = std::chrono::seconds(1)) : interval_(interval) {}

  // Whether a line may go out now; if so, heldBack is the number of lines
  // held back since the last one that went out.
  bool admit(std::size_t& heldBack);

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  // A token bucket: kBurst lines at most, one more per interval.
  double tokens_ = kBurst;
  std::chrono::steady_clock::time_point refilled_ = std::chrono::steady_clock::now();
  std::size_t heldBack_ = 0;
};

std::string escapeForLog(std::string_view text);

}  // namespace webserver
