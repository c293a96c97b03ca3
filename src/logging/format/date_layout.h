// DateLayout: a compiled date layout, the language of %Date(...), %UTCDate(...)
// and a date-rolled file's `datepattern`. Forms: %Y year, %y two-digit year,
// %m month 01-12, %-m month 1-12, %b Jan..Dec, %B January..December, %d day
// 01-31, %-d day 1-31, %a Mon..Sun, %A Monday..Sunday, %H hour 00-23, %I hour
// 01-12, %M minute, %S second, %1N..%9N the fraction of the second to that many
// digits (truncated) and %N as %9N, %p AM/PM, %Z zone abbreviation, %z numeric
// offset +hhmm, %% a percent sign. Every other character, a "%" followed by
// anything else included, is copied. Names are English whatever the locale.
//
// parse() reads a text written in the layout back into a point in time, in
// local time; it fails when the text does not have the layout's form or names
// an impossible date. A layout without a field takes that field's least value
// (January, day 1, midnight).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

class DateLayout {
 public:
  explicit DateLayout(std::string_view layout);

  // Appends `t` in the layout to `out`, in UTC or in local time.
  void render(std::string& out, const std::timespec& t, bool utc) const;
  std::string render(const std::timespec& t, bool utc) const {
    std::string s;
    render(s, t, utc);
    return s;
  }

  // The point in time that `text`, written in the layout in local time, denotes.
  std::optional<std::timespec> parse(std::string_view text) const;

 private:
  enum class Field : unsigned char {
    Literal, Year, Year2, Month, MonthNoPad, MonthShort, MonthLong, Day, DayNoPad, WeekdayShort,
    WeekdayLong, Hour, Hour12, Minute, Second, Fraction, AmPm, ZoneName, ZoneOffset,
  };
  struct Piece {
    Field field;
    int digits = 0;     // Fraction: 1..9
    std::string text;   // Literal
  };
  std::vector<Piece> pieces_;
};

}  // namespace logging
