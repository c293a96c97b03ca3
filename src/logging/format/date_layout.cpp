#include "logging/format/date_layout.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace logging {

namespace {

constexpr std::array<std::string_view, 12> kMonthShort = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kMonthLong = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdayShort = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kWeekdayLong = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

constexpr long kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
                           1000000000};

void appendNumber(std::string& out, long value, int width) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%0*ld", width, value);
  out.append(buf, static_cast<std::size_t>(n));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool leapYear(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(long year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
long daysFromCivil(long y, int m, int d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Reads exactly `min`..`max` digits from `text` at `pos`.
bool readDigits(std::string_view text, std::size_t& pos, int min, int max, long& value) {
  int n = 0;
  long v = 0;
  while (n < max && pos < text.size() && isDigit(text[pos])) {
    v = v * 10 + (text[pos] - '0');
    ++pos;
    ++n;
  }
  if (n < min) return false;
  value = v;
  return true;
}

// Matches one of `names` at `pos`, the longest first; returns its index.
template <std::size_t N>
int readName(std::string_view text, std::size_t& pos, const std::array<std::string_view, N>& names) {
  int best = -1;
  std::size_t bestLen = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i].size() > bestLen && text.substr(pos, names[i].size()) == names[i]) {
      best = static_cast<int>(i);
      bestLen = names[i].size();
    }
  }
  pos += bestLen;
  return best;
}

}  // namespace

DateLayout::DateLayout(std::string_view layout) {
  auto literal = [this](std::string_view s) {
    if (pieces_.empty() || pieces_.back().field != Field::Literal)
      pieces_.push_back(Piece{Field::Literal, 0, std::string()});
    pieces_.back().text.append(s);
  };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%' || i + 1 == layout.size()) {
      literal(layout.substr(i, 1));
      continue;
    }
    const char c = layout[i + 1];
    Field f = Field::Literal;
    int digits = 0;
    std::size_t used = 2;
    switch (c) {
      case 'Y': f = Field::Year; break;
      case 'y': f = Field::Year2; break;
      case 'm': f = Field::Month; break;
      case 'b': f = Field::MonthShort; break;
      case 'B': f = Field::MonthLong; break;
      case 'd': f = Field::Day; break;
      case 'a': f = Field::WeekdayShort; break;
      case 'A': f = Field::WeekdayLong; break;
      case 'H': f = Field::Hour; break;
      case 'I': f = Field::Hour12; break;
      case 'M': f = Field::Minute; break;
      case 'S': f = Field::Second; break;
      case 'N': f = Field::Fraction; digits = 9; break;
      case 'p': f = Field::AmPm; break;
      case 'Z': f = Field::ZoneName; break;
      case 'z': f = Field::ZoneOffset; break;
      case '%': literal("%"); ++i; continue;
      case '-':
        if (i + 2 < layout.size() && layout[i + 2] == 'm') f = Field::MonthNoPad;
        if (i + 2 < layout.size() && layout[i + 2] == 'd') f = Field::DayNoPad;
        used = 3;
        break;
      default:
        if (c >= '1' && c <= '9' && i + 2 < layout.size() && layout[i + 2] == 'N') {
          f = Field::Fraction;
          digits = c - '0';
          used = 3;
        }
        break;
    }
    if (f == Field::Literal) {  // "%" followed by anything else is copied as written
      literal("%");
      continue;
    }
    pieces_.push_back(Piece{f, digits, std::string()});
    i += used - 1;
  }
}

void DateLayout::render(std::string& out, const std::timespec& t, bool utc) const {
  std::tm tm{};
  if (utc) {
    gmtime_r(&t.tv_sec, &tm);
  } else {
    localtime_r(&t.tv_sec, &tm);
  }
  for (const Piece& p : pieces_) {
    switch (p.field) {
      case Field::Literal: out += p.text; break;
      case Field::Year: appendNumber(out, tm.tm_year + 1900L, 4); break;
      case Field::Year2: appendNumber(out, (tm.tm_year + 1900L) % 100, 2); break;
      case Field::Month: appendNumber(out, tm.tm_mon + 1, 2); break;
      case Field::MonthNoPad: appendNumber(out, tm.tm_mon + 1, 1); break;
      case Field::MonthShort: out += kMonthShort[tm.tm_mon]; break;
      case Field::MonthLong: out += kMonthLong[tm.tm_mon]; break;
      case Field::Day: appendNumber(out, tm.tm_mday, 2); break;
      case Field::DayNoPad: appendNumber(out, tm.tm_mday, 1); break;
      case Field::WeekdayShort: out += kWeekdayShort[tm.tm_wday]; break;
      case Field::WeekdayLong: out += kWeekdayLong[tm.tm_wday]; break;
      case Field::Hour: appendNumber(out, tm.tm_hour, 2); break;
      case Field::Hour12: appendNumber(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 2); break;
      case Field::Minute: appendNumber(out, tm.tm_min, 2); break;
      case Field::Second: appendNumber(out, tm.tm_sec, 2); break;
      case Field::Fraction: appendNumber(out, t.tv_nsec / kPow10[9 - p.digits], p.digits); break;
      case Field::AmPm: out += tm.tm_hour < 12 ? "AM" : "PM"; break;
      case Field::ZoneName: out += utc ? "UTC" : (tm.tm_zone ? tm.tm_zone : ""); break;
      case Field::ZoneOffset: {
        long off = utc ? 0 : tm.tm_gmtoff;
        out += off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        appendNumber(out, off / 3600, 2);
        appendNumber(out, off / 60 % 60, 2);
        break;
      }
    }
  }
}

std::optional<std::timespec> DateLayout::parse(std::string_view text) const {
  long year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, nsec = 0;
  long hour12 = -1;
  int ampm = -1;  // 0 AM, 1 PM
  std::optional<long> offset;
  std::size_t pos = 0;
  for (const Piece& p : pieces_) {
    long v = 0;
    switch (p.field) {
      case Field::Literal:
        if (text.substr(pos, p.text.size()) != p.text) return std::nullopt;
        pos += p.text.size();
        break;
      case Field::Year:
        if (!readDigits(text, pos, 4, 4, year)) return std::nullopt;
        break;
      case Field::Year2:
        if (!readDigits(text, pos, 2, 2, v)) return std::nullopt;
        year = v < 69 ? 2000 + v : 1900 + v;
        break;
      case Field::Month:
      case Field::MonthNoPad:
        if (!readDigits(text, pos, p.field == Field::Month ? 2 : 1, 2, month)) return std::nullopt;
        break;
      case Field::MonthShort:
      case Field::MonthLong: {
        int i = p.field == Field::MonthShort ? readName(text, pos, kMonthShort)
                                             : readName(text, pos, kMonthLong);
        if (i < 0) return std::nullopt;
        month = i + 1;
        break;
      }
      case Field::Day:
      case Field::DayNoPad:
        if (!readDigits(text, pos, p.field == Field::Day ? 2 : 1, 2, day)) return std::nullopt;
        break;
      case Field::WeekdayShort:
        if (readName(text, pos, kWeekdayShort) < 0) return std::nullopt;
        break;
      case Field::WeekdayLong:
        if (readName(text, pos, kWeekdayLong) < 0) return std::nullopt;
        break;
      case Field::Hour:
        if (!readDigits(text, pos, 2, 2, hour)) return std::nullopt;
        break;
      case Field::Hour12:
        if (!readDigits(text, pos, 2, 2, hour12) || hour12 < 1 || hour12 > 12) return std::nullopt;
        break;
      case Field::Minute:
        if (!readDigits(text, pos, 2, 2, minute)) return std::nullopt;
        break;
      case Field::Second:
        if (!readDigits(text, pos, 2, 2, second)) return std::nullopt;
        break;
      case Field::Fraction:
        if (!readDigits(text, pos, p.digits, p.digits, v)) return std::nullopt;
        nsec = v * kPow10[9 - p.digits];
        break;
      case Field::AmPm:
        if (text.substr(pos, 2) == "AM") ampm = 0;
        else if (text.substr(pos, 2) == "PM") ampm = 1;
        else return std::nullopt;
        pos += 2;
        break;
      case Field::ZoneName: {
        std::size_t start = pos;
        while (pos < text.size() &&
               ((text[pos] >= 'A' && text[pos] <= 'Z') || (text[pos] >= 'a' && text[pos] <= 'z') ||
                isDigit(text[pos]) || text[pos] == '+' || text[pos] == '-'))
          ++pos;
        if (pos == start) return std::nullopt;
        break;
      }
      case Field::ZoneOffset: {
        if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
        const bool negative = text[pos++] == '-';
        long hh = 0, mm = 0;
        if (!readDigits(text, pos, 2, 2, hh) || !readDigits(text, pos, 2, 2, mm) || mm > 59)
          return std::nullopt;
        offset = (negative ? -1 : 1) * (hh * 3600 + mm * 60);
        break;
      }
    }
  }
  if (pos != text.size()) return std::nullopt;
  if (hour12 >= 0) hour = hour12 % 12 + (ampm == 1 ? 12 : 0);
  else if (ampm == 1 && hour < 12) hour += 12;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<int>(month)) ||
      hour > 23 || minute > 59 || second > 60)
    return std::nullopt;

  std::timespec ts{};
  ts.tv_nsec = nsec;
  if (offset) {
    ts.tv_sec = static_cast<std::time_t>(daysFromCivil(year, static_cast<int>(month),
                                                       static_cast<int>(day)) *
                                             86400 +
                                         hour * 3600 + minute * 60 + second - *offset);
    return ts;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  tm.tm_isdst = -1;
  ts.tv_sec = mktime(&tm);
  return ts;
}

}  // namespace logging
