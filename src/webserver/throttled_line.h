// ThrottledLine: a server error line (see server_output.h) that goes out at
// most once per interval however often its cause recurs, so that a client
// reconnecting in a loop at a connection cap, or an accept() failing over
// and over, cannot flood the log. The first report is written at once; the
// reports within the next interval are counted, and when the interval has
// passed the latest of them is written with " (N times since the last
// line)" appended. Not thread-safe: report() is called on one strand, whose
// executor runs the timer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace webserver {

class ThrottledLine {
 public:
  explicit ThrottledLine(const boost::asio::any_io_executor& executor,
                         std::chrono::milliseconds interval = std::chrono::seconds(1));
  // message without the "http: " tag.
  void report(std::string message);

 private:
  void flush();

  boost::asio::steady_timer timer_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_{};
  bool written_ = false;
  bool armed_ = false;
  std::size_t suppressed_ = 0;
  std::string latest_;
};

}  // namespace webserver
