// LevelSet: a set of message levels (Trace..Critical); Off is never a member.
// LevelFilter: the rule that decides whether an entry is written: the main set
// of levels, consulted with the entry's call site so that per-call-site rules
// can take precedence over it. usable() is every level that some rule passes;
// the facade drops calls outside it before capturing anything.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "logging/caller_context.h"
#include "logging/log_level.h"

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

class LevelFilter {
 public:
  explicit LevelFilter(LevelSet main) : main_(main) {}

  bool passes(LogLevel level, const CallerContext& /*site*/) const { return main_.contains(level); }
  LevelSet usable() const { return main_; }

 private:
  LevelSet main_;
};

}  // namespace logging
