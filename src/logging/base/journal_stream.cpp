#include "logging/base/journal_stream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace logging {

namespace {

bool parseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool connectedToJournal(int fd) {
  const char* env = std::getenv("JOURNAL_STREAM");
  if (env == nullptr) return false;
  const std::string_view value = env;
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t dev = 0, ino = 0;
  if (!parseNumber(value.substr(0, colon), dev) || !parseNumber(value.substr(colon + 1), ino)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == dev && static_cast<std::uint64_t>(st.st_ino) == ino;
}

std::string_view journalPriority(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
    case LogLevel::Debug: return "<7>";
    case LogLevel::Info: return "<6>";
    case LogLevel::Warn: return "<4>";
    case LogLevel::Error: return "<3>";
    case LogLevel::Critical: return "<2>";
    case LogLevel::Off: break;
  }
  return "<6>";
}

void appendWithPriority(std::string& out, std::string_view priority, std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    out += priority;
    out.append(text.substr(0, n));
    text.remove_prefix(n);
  }
}

}  // namespace logging
