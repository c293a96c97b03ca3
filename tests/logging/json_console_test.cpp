/*
 * Checks the JSON console logger and its two helpers: quoting text as a string literal, and RFC
 * 3339 time stamps with a nanosecond fraction in the local zone. Tests that depend on time pin the
 * zone with ZoneScope and build fixed instants with at(), so expected lines can be written out in
 * full. The last test sends standard output into an FdCapture and checks what a
 * default-constructed logger writes and which entries it drops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "fd_capture.h"
#include "logging/json_console_logger.h"
#include "logging/format/quoted_text.h"
#include "logging/format/rfc3339.h"

namespace {

using logging::JsonConsoleLogger;
using Clock = std::chrono::system_clock;

// Adds whole seconds and nanoseconds since the epoch, e.g. at(1'700'000'000, 5) is
// 1700000000000000005 ns; that fits easily in long long.
Clock::time_point at(long long secs, long long nanos) {
  return Clock::time_point(std::chrono::nanoseconds(secs * 1'000'000'000LL + nanos));
}

// Sets TZ for the lifetime of the object.
class ZoneScope {
 public:
  // Records whether TZ existed at all, not only its text, so the destructor can tell an unset
  // variable from an empty one; tzset() makes local-time conversion use the new zone at once.
  explicit ZoneScope(const char* tz) {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    hadOld_ = old != nullptr;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back or removes TZ and calls tzset() again, so later tests in the process do not inherit
  // this zone.
  ~ZoneScope() {
    if (hadOld_) {
      ::setenv("TZ", saved_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool hadOld_ = false;
  std::string saved_;
};

// Starts from an empty buffer, so the table compares the whole result, surrounding quotes
// included.
std::string quoteOf(std::string_view s) {
  std::string out;
  logging::appendQuoted(out, s);
  return out;
}

TEST(QuotedText, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"执行读卡程序出错:", "\"执行读卡程序出错:\""},
      {"", "\"\""},
      {"plain ASCII ~!", "\"plain ASCII ~!\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"a\x7f", R"("a\u007f")"},                // DEL is a control character, not a byte below 0x20
      {"\xff", R"("\xff")"},
      {"a\xe6\x89", R"("a\xe6\x89")"},           // cut-off sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},             // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc2\xa0", R"("\u00a0")"},               // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},           // zero width space (format)
      {"\xe2\x80\xa8", R"("\u2028")"},           // line separator
      {"\xee\x80\x80", R"("\ue000")"},           // private use
      {"\xcd\xb8", R"("\u0378")"},               // unassigned
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},   // noncharacter, plane 16
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji, a symbol
      {"e\xcc\x81", "\"e\xcc\x81\""},            // combining mark
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},      // the replacement character itself
      {"\xc2\x85", R"("\u0085")"},               // C1 control
  };
  // The wanted text labels a failing row, since several inputs are unprintable.
  for (const auto& c : cases) EXPECT_EQ(quoteOf(c.in), c.want) << c.want;
}

// The instant stays fixed and only the fraction and zone vary: trailing zeros are cut (120000000
// ns prints .12), a zero fraction is left out, and UTC prints Z. POSIX TZ strings invert the sign,
// so CST-8 is eight hours east and prints +08:00.
TEST(Rfc3339Nano, FractionAndZone) {
  struct Case {
    const char* tz;
    long long nanos;
    const char* want;
  };
  // 1700000000 is 2023-11-14 22:13:20 UTC.
  const Case cases[] = {
      {"UTC0", 0, "2023-11-14T22:13:20Z"},
      {"UTC0", 123456789, "2023-11-14T22:13:20.123456789Z"},
      {"UTC0", 120000000, "2023-11-14T22:13:20.12Z"},
      {"UTC0", 1, "2023-11-14T22:13:20.000000001Z"},
      {"CST-8", 500000000, "2023-11-15T06:13:20.5+08:00"},
      {"<-0330>3:30", 0, "2023-11-14T18:43:20-03:30"},
  };
  for (const auto& c : cases) {
    // Scoped to one iteration, so each row sees only its own zone.
    ZoneScope zone(c.tz);
    EXPECT_EQ(logging::formatRfc3339Nano(at(1'700'000'000, c.nanos)), c.want) << c.tz;
  }
}

TEST(JsonConsoleLogger, LineShape) {
  // With UTC pinned, the whole line is known: time, level, prefix "-", the file's base name, the
  // line as a quoted string, then the message.
  ZoneScope zone("UTC0");
  // Taken here so loc.line() gives the expected line number instead of a hard-coded one.
  const auto loc = std::source_location::current();
  const JsonConsoleLogger plain(false);
  EXPECT_EQ(plain.formatLine(JsonConsoleLogger::Level::Error, "执行读卡程序出错:", loc,
                             at(1'700'000'000, 0)),
            "{\"time\":\"2023-11-14T22:13:20Z\",\"level\":\"ERROR\",\"prefix\":\"-\","
            "\"file\":\"json_console_test.cpp\",\"line\":\"" +
                std::to_string(loc.line()) + "\",\"message\":\"执行读卡程序出错:\"}\n");
}

// Coloured output wraps only the level name in an SGR colour code and a reset, inside the quotes;
// plain output has the bare name.
TEST(JsonConsoleLogger, LevelColours) {
  const JsonConsoleLogger coloured(true);
  const JsonConsoleLogger plain(false);
  const auto loc = std::source_location::current();
  struct Case {
    JsonConsoleLogger::Level level;
    const char* name;
    const char* code;
  };
  const Case cases[] = {{JsonConsoleLogger::Level::Debug, "DEBUG", "34"},
                        {JsonConsoleLogger::Level::Info, "INFO", "32"},
                        {JsonConsoleLogger::Level::Warn, "WARN", "33"},
                        {JsonConsoleLogger::Level::Error, "ERROR", "31"}};
  for (const auto& c : cases) {
    const std::string want = std::string("\"level\":\"\x1b[") + c.code + "m" + c.name + "\x1b[0m\"";
    // No instant is passed here, so only the level field is searched for.
    EXPECT_NE(coloured.formatLine(c.level, "m", loc).find(want), std::string::npos) << c.name;
    EXPECT_NE(plain.formatLine(c.level, "m", loc).find(std::string("\"level\":\"") + c.name + "\""),
              std::string::npos)
        << c.name;
  }
}

// Standard output is a capture, not a terminal, so the default logger must write uncoloured, drop
// Debug, and join the message parts with nothing between them.
TEST(JsonConsoleLogger, PlainWhenStdoutIsNoTerminalAndDebugIsBelowTheMinimum) {
  testsupport::FdCapture out(STDOUT_FILENO);
  JsonConsoleLogger logger;  // finds a file on standard output
  logger.log(JsonConsoleLogger::Level::Debug, {"hidden"});
  logger.error({"执行读卡程序出错:", logging::Error("exit status 1")});
  // finish() ends the capture and returns the text, so it must follow both log calls.
  const std::string text = out.finish();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("\"level\":\"ERROR\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"message\":\"执行读卡程序出错:exit status 1\"}\n"), std::string::npos) << text;
  // A single newline shows the Debug entry made no line at all.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
