// Line formats: the first input byte picks the level, the rest is the format
// text; a format that compiles is rendered for a fixed record, with and without
// a known call site.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "logging/format/line_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto level = static_cast<logging::LogLevel>(data[0] % 8);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto format = logging::LineFormat::compile(text);
  if (!format) return 0;
  const auto time = std::chrono::system_clock::time_point(
      std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
  std::string out;
  for (const std::source_location& where : {std::source_location::current(), std::source_location()}) {
    const logging::CallerContext ctx{time, where};
    out.clear();
    format->render(out, logging::LineRecord(level, "message \"<&>\"", ctx));
  }
  return 0;
}
