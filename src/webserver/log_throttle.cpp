#include "webserver/log_throttle.h"

#include "logging/format/quoted_text.h"

namespace webserver {

bool LogThrottle::admit(std::size_t& heldBack) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count();
  std::int64_t last = last_.load(std::memory_order_relaxed);
  if ((last != INT64_MIN && now - last < interval) || !last_.compare_exchange_strong(last, now)) {
    heldBack_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  heldBack = heldBack_.exchange(0, std::memory_order_relaxed);
  return true;
}

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  logging::appendEscaped(out, text);
  return out;
}

}  // namespace webserver
