#include "webserver/throttled_line.h"

#include "webserver/server_output.h"

namespace webserver {

ThrottledLine::ThrottledLine(const boost::asio::any_io_executor& executor, std::chrono::milliseconds interval)
    : timer_(executor), interval_(interval) {}

void ThrottledLine::report(std::string message) {
  const auto now = std::chrono::steady_clock::now();
  if (!written_ || (now - last_ >= interval_ && suppressed_ == 0)) {
    writeServerError(message);
    written_ = true;
    last_ = now;
    return;
  }
  ++suppressed_;
  latest_ = std::move(message);
  if (armed_) return;
  armed_ = true;
  timer_.expires_at(last_ + interval_);
  // Aborted only when the line is being destroyed: then touch nothing.
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    armed_ = false;
    flush();
  });
}

void ThrottledLine::flush() {
  if (suppressed_ == 0) return;
  writeServerError(latest_ + " (" + std::to_string(suppressed_) + (suppressed_ == 1 ? " time" : " times") +
                   " since the last line)");
  suppressed_ = 0;
  last_ = std::chrono::steady_clock::now();
}

}  // namespace webserver
