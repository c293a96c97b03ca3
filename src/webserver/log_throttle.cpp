#include "webserver/log_throttle.h"

#include <algorithm>
#include <utility>

#include "logging/format/quoted_text.h"

namespace webserver {

bool LogThrottle::admit(std::size_t& heldBack) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  const double refill = std::chrono::duration<double>(now - refilled_) / interval_;
  tokens_ = std::min<double>(kBurst, tokens_ + refill);
  refilled_ = now;
  if (tokens_ < 1) {
    ++heldBack_;
    return false;
  }
  tokens_ -= 1;
  heldBack = std::exchange(heldBack_, 0);
  return true;
}

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  logging::appendEscaped(out, text);
  return out;
}

}  // namespace webserver
