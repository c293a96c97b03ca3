// LevelSet: a set of message levels (Trace..Critical); Off is never a member.
// LevelFilter: the rule that decides whether an entry is written: the main set
// of levels and the per-call-site exceptions. The exceptions are tried in their
// order; the first whose function pattern matches the call site's qualified
// function name and whose file pattern matches its full source path decides
// with its own set alone. Otherwise, and for an unknown call site, the main set
// decides. usable() is every level that some rule passes; the facade drops
// calls outside it before capturing anything.
//
// Patterns: "*" stands for any run of characters (the empty run included),
// every other character for itself, and the pattern must match the whole text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "logging/base/caller_context.h"
#include "logging/base/log_level.h"

namespace logging {

class LevelSet {
 public:
  constexpr LevelSet() = default;
  constexpr LevelSet(std::initializer_list<LogLevel> levels) {
    for (LogLevel l : levels) bits_ |= bit(l);
  }
  static constexpr LevelSet all() { return range(LogLevel::Trace, LogLevel::Critical); }
  // Every level from lo to hi, both included.
  static constexpr LevelSet range(LogLevel lo, LogLevel hi) {
    LevelSet s;
    for (int l = static_cast<int>(lo); l <= static_cast<int>(hi); ++l)
      s.bits_ |= bit(static_cast<LogLevel>(l));
    return s;
  }

  constexpr bool contains(LogLevel l) const { return (bits_ & bit(l)) != 0; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr std::uint8_t bits() const { return bits_; }
  constexpr LevelSet operator|(LevelSet o) const { return fromBits(bits_ | o.bits_); }
  constexpr bool operator==(const LevelSet&) const = default;

  static constexpr LevelSet fromBits(unsigned b) {
    LevelSet s;
    s.bits_ = static_cast<std::uint8_t>(b & all().bits_);
    return s;
  }

 private:
  static constexpr std::uint8_t bit(LogLevel l) {
    return l < LogLevel::Off ? static_cast<std::uint8_t>(1u << static_cast<unsigned>(l)) : 0;
  }
  std::uint8_t bits_ = 0;
};

// Whether `pattern` ("*" for any run) matches the whole of `text`.
bool matchPattern(std::string_view pattern, std::string_view text);

// `pattern` with every run of "*" made one "*".
std::string normalizePattern(std::string_view pattern);

struct LevelException {
  std::string funcPattern;  // normalised
  std::string filePattern;  // normalised
  LevelSet levels;
};

class LevelFilter {
 public:
  explicit LevelFilter(LevelSet main, std::vector<LevelException> exceptions = {})
      : main_(main), exceptions_(std::move(exceptions)) {}

  bool passes(LogLevel level, const CallerContext& site) const {
    if (exceptions_.empty() || !site.known()) return main_.contains(level);
    return passesAt(level, site);
  }
  LevelSet usable() const {
    LevelSet s = main_;
    for (const LevelException& e : exceptions_) s = s | e.levels;
    return s;
  }
  LevelSet main() const { return main_; }
  const std::vector<LevelException>& exceptions() const { return exceptions_; }

 private:
  bool passesAt(LogLevel level, const CallerContext& site) const;

  LevelSet main_;
  std::vector<LevelException> exceptions_;
};

}  // namespace logging
