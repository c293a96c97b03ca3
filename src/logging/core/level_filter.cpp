#include "logging/core/level_filter.h"

namespace logging {

bool matchPattern(std::string_view pattern, std::string_view text) {
  // The usual two-pointer walk: on a mismatch go back to the last "*" and let
  // it take one more character. Linear in practice, never exponential.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, starText = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      starText = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string normalizePattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (char c : pattern) {
    if (c == '*' && !out.empty() && out.back() == '*') continue;
    out += c;
  }
  return out;
}

bool LevelFilter::passesAt(LogLevel level, const CallerContext& site) const {
  const std::string& function = site.function();
  const std::string_view path = site.fullPath();
  for (const LevelException& e : exceptions_) {
    if (matchPattern(e.funcPattern, function) && matchPattern(e.filePattern, path))
      return e.levels.contains(level);
  }
  return main_.contains(level);
}

}  // namespace logging
