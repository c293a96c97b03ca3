#include "logging/format/line_format.h"

#include <locale.h>
#include <time.h>
#include <wctype.h>

#include <array>
#include <charconv>

namespace logging {

struct VerbTable {
  using Verb = LineFormat::Verb;
  struct Entry {
    std::string_view name;
    Verb verb;
  };
  // Verbs without a parameter; %r %n %t %UTCNs compile to the pieces they print.
  static constexpr std::array<Entry, 19> plain{{
      {"Level", Verb::Level},       {"Lev", Verb::Lev},
      {"LEVEL", Verb::LevelUpper},  {"LEV", Verb::LevUpper},
      {"l", Verb::LevShortest},     {"Msg", Verb::Msg},
      {"FullPath", Verb::FullPath}, {"File", Verb::File},
      {"RelFile", Verb::RelFile},   {"Func", Verb::Func},
      {"FuncShort", Verb::FuncShort}, {"Line", Verb::Line},
      {"Time", Verb::Time},         {"UTCTime", Verb::UTCTime},
      {"Ns", Verb::Ns},             {"UTCNs", Verb::Ns},
      {"r", Verb::Literal},         {"n", Verb::Literal},
      {"t", Verb::Literal},
  }};
  // Verbs that may take a parameter; EscM has no piece of its own.
  static constexpr std::array<Entry, 3> parameterised{{
      {"Date", Verb::Date}, {"UTCDate", Verb::UTCDate}, {"EscM", Verb::Literal},
  }};

  template <std::size_t N>
  static const Entry* longestPrefix(const std::array<Entry, N>& table, std::string_view run) {
    const Entry* best = nullptr;
    for (const Entry& e : table) {
      if (run.starts_with(e.name) &&
          (best == nullptr || e.name.size() > best->name.size()))
        best = &e;
    }
    return best;
  }
};

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the letter (of any alphabet) that begins `s`, or 0 when `s`
// does not begin with one. Non-ASCII letters are UTF-8 sequences classified
// with the C.UTF-8 character tables, whatever the process's locale.
std::size_t letterLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return isAsciiLetter(s[0]) ? 1 : 0;
  std::size_t len;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return 0;
  return iswalpha_l(static_cast<wint_t>(cp), utf8) ? len : 0;
}

std::string_view controlText(std::string_view name) {
  if (name == "r") return "\r";
  if (name == "n") return "\n";
  return "\t";
}

void appendNumber(std::string& out, long long v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

void appendTwoDigits(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void appendUpper(std::string& out, std::string_view s) {
  for (char c : s) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The broken-down call time, kept per thread for the last second seen: most
// lines fall into the same second as the one before. The local entry also
// remembers the zone it was made in, so that a changed zone (tzset) is seen.
struct tm brokenDown(const CallerContext& ctx, bool utc) {
  struct Cached {
    time_t secs = -1;
    long zone = 0;
    const char* zoneName = nullptr;
    struct tm tm {};
  };
  thread_local Cached cache[2];
  static const bool zoneRead = (tzset(), true);  // sets timezone and tzname before they are read
  (void)zoneRead;
  const time_t secs = std::chrono::system_clock::to_time_t(ctx.time);
  Cached& c = cache[utc ? 1 : 0];
  const long zone = utc ? 0 : timezone;
  const char* zoneName = utc ? nullptr : tzname[0];
  if (c.secs == secs && c.zone == zone && c.zoneName == zoneName) return c.tm;
  if (utc) {
    gmtime_r(&secs, &c.tm);
  } else {
    localtime_r(&secs, &c.tm);
  }
  c.secs = secs;
  c.zone = zone;
  c.zoneName = zoneName;
  return c.tm;
}

void appendTime(std::string& out, const CallerContext& ctx, bool utc) {
  const struct tm tm = brokenDown(ctx, utc);
  appendTwoDigits(out, tm.tm_hour);
  out += ':';
  appendTwoDigits(out, tm.tm_min);
  out += ':';
  appendTwoDigits(out, tm.tm_sec);
}

void appendDate(std::string& out, const CallerContext& ctx, bool utc) {
  const struct tm tm = brokenDown(ctx, utc);
  const int year = tm.tm_year + 1900;
  if (year >= 0 && year < 1000) out.append(year < 10 ? "000" : year < 100 ? "00" : "0");
  appendNumber(out, year);
  out += '-';
  appendTwoDigits(out, tm.tm_mon + 1);
  out += '-';
  appendTwoDigits(out, tm.tm_mday);
}

}  // namespace

void LineFormat::add(Verb verb, std::string_view literal) {
  if (verb == Verb::Literal) {
    if (!pieces_.empty() && pieces_.back().verb == Verb::Literal) {
      pieces_.back().text.append(literal);
    } else {
      pieces_.push_back(Piece{verb, std::string(literal), nullptr});
    }
    return;
  }
  pieces_.push_back(Piece{verb, {}, nullptr});
}

std::expected<LineFormat, Error> LineFormat::compile(std::string_view text) {
  LineFormat f;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t pct = text.find('%', i);
    if (pct == std::string_view::npos) {
      f.add(Verb::Literal, text.substr(i));
      break;
    }
    f.add(Verb::Literal, text.substr(i, pct - i));
    if (pct + 1 == text.size())
      return std::unexpected(Error("line format ends with \"%\": " + std::string(text)));
    if (text[pct + 1] == '%') {
      f.add(Verb::Literal, "%");
      i = pct + 2;
      continue;
    }
    std::size_t runEnd = pct + 1;
    while (runEnd < text.size()) {
      const std::size_t n = letterLength(text.substr(runEnd));
      if (n == 0) break;
      runEnd += n;
    }
    const std::string_view run = text.substr(pct + 1, runEnd - pct - 1);
    if (run.empty())
      return std::unexpected(Error("\"%\" without a verb in line format: " + std::string(text)));

    const VerbTable::Entry* verb = VerbTable::longestPrefix(VerbTable::plain, run);
    bool mayTakeParameter = false;
    if (verb == nullptr) {
      verb = VerbTable::longestPrefix(VerbTable::parameterised, run);
      mayTakeParameter = true;
    }
    if (verb == nullptr)
      return std::unexpected(
          Error("unknown verb \"%" + std::string(run) + "\" in line format: " + std::string(text)));

    i = pct + 1 + verb->name.size();
    std::optional<std::string_view> parameter;
    if (mayTakeParameter && verb->name.size() == run.size() && i < text.size() &&
        text[i] == '(') {
      const std::size_t close = text.find(')', i + 1);
      if (close == std::string_view::npos)
        return std::unexpected(Error("\"(\" without \")\" in line format: " + std::string(text)));
      parameter = text.substr(i + 1, close - i - 1);
      i = close + 1;
    }

    if (verb->name == "EscM") {
      if (parameter) {
        f.add(Verb::Literal, "\x1b[");
        f.add(Verb::Literal, *parameter);
        f.add(Verb::Literal, "m");
      } else {
        f.add(Verb::Literal, "WRONG_ESCAPE");
      }
    } else if (verb->verb == Verb::Literal) {
      f.add(Verb::Literal, controlText(verb->name));
    } else if (parameter && !parameter->empty()) {
      const bool utc = verb->verb == Verb::UTCDate;
      f.pieces_.push_back(Piece{utc ? Verb::UTCDateLayout : Verb::DateLayout, {},
                                std::make_shared<const DateLayout>(*parameter)});
    } else {
      f.add(verb->verb);
    }
  }
  return f;
}

void LineFormat::render(std::string& out, const LineRecord& r) const {
  const CallerContext& ctx = r.context();
  for (const Piece& p : pieces_) {
    switch (p.verb) {
      case Verb::Literal: out += p.text; break;
      case Verb::Level: out += levelFullName(r.level()); break;
      case Verb::Lev: out += levelShortName(r.level()); break;
      case Verb::LevelUpper: appendUpper(out, levelFullName(r.level())); break;
      case Verb::LevUpper: appendUpper(out, levelShortName(r.level())); break;
      case Verb::LevShortest: out += levelShortestName(r.level()); break;
      case Verb::Msg: out += r.message(); break;
      case Verb::FullPath: out += ctx.fullPath(); break;
      case Verb::File: out += ctx.fileName(); break;
      case Verb::RelFile: out += ctx.shortPath(); break;
      case Verb::Func: out += r.function(); break;
      case Verb::FuncShort: {
        const std::string& f = r.function();
        const std::size_t dot = f.rfind('.');
        out.append(dot == std::string::npos ? std::string_view(f) : std::string_view(f).substr(dot + 1));
        break;
      }
      case Verb::Line: appendNumber(out, ctx.line()); break;
      case Verb::Time: appendTime(out, ctx, false); break;
      case Verb::UTCTime: appendTime(out, ctx, true); break;
      case Verb::Ns: appendNumber(out, ctx.nanoseconds()); break;
      case Verb::Date: appendDate(out, ctx, false); break;
      case Verb::UTCDate: appendDate(out, ctx, true); break;
      case Verb::DateLayout:
      case Verb::UTCDateLayout: {
        const auto ns = ctx.nanoseconds();
        std::timespec ts{};
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000 - (ns % 1'000'000'000 < 0 ? 1 : 0));
        ts.tv_nsec = static_cast<long>(ns - static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000);
        p.layout->render(out, ts, p.verb == Verb::UTCDateLayout);
        break;
      }
    }
  }
}

}  // namespace logging
