#include "webserver/server_limits.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace webserver {

namespace {

bool parseNumber(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

ServerLimits ServerLimits::parse(std::string_view text) {
  ServerLimits limits;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = item.substr(0, eq);
    std::uint64_t value = 0;
    if (!parseNumber(item.substr(eq + 1), value)) continue;
    if (name == "idle_ms" && value > 0) limits.idle = std::chrono::milliseconds(value);
    if (name == "request_ms" && value > 0) limits.request = std::chrono::milliseconds(value);
    if (name == "write_ms" && value > 0) limits.write = std::chrono::milliseconds(value);
    if (name == "per_address" && value > 0) limits.perAddress = value;
    if (name == "total" && value > 0) limits.total = value;
    if (name == "loopback_reserve") limits.loopbackReserve = value;
    if (name == "fail_accept") limits.failAccept = value;
  }
  return limits;
}

ServerLimits ServerLimits::fromEnvironment() {
  const char* text = std::getenv("CORVELLE_TEST_HTTP_LIMITS");
  return text ? parse(text) : ServerLimits{};
}

}  // namespace webserver
