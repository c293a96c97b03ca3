#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "logging/line_format.h"

namespace fmttest {
struct Probe {
  static std::source_location where() { return std::source_location::current(); }
};
}  // namespace fmttest

namespace {

using logging::CallerContext;
using logging::LineFormat;
using logging::LineRecord;
using logging::LogLevel;

// 2023-11-14 22:13:20.123456789 UTC
const auto kTime = std::chrono::system_clock::time_point(
    std::chrono::nanoseconds(1'700'000'000'123'456'789LL));

std::string render(std::string_view format, LogLevel level = LogLevel::Info,
                   std::string_view message = "hello",
                   std::source_location loc = fmttest::Probe::where()) {
  auto f = LineFormat::compile(format);
  EXPECT_TRUE(f.has_value()) << format;
  if (!f) return {};
  const CallerContext ctx{kTime, loc};
  std::string out;
  f->render(out, LineRecord(level, message, ctx));
  return out;
}

TEST(LineFormat, DefaultFormat) {
  EXPECT_EQ(render(logging::kDefaultFormat), "1700000000123456789 [Info] hello\n");
  EXPECT_EQ(render(logging::kDefaultFormat, LogLevel::Error, ""), "1700000000123456789 [Error] \n");
}

TEST(LineFormat, VerbsTable) {
  const auto probe = fmttest::Probe::where();
  struct Case {
    std::string format;
    std::string want;
  };
  const Case cases[] = {
      {"%Level|%Lev|%LEVEL|%LEV|%l", "Info|Inf|INFO|INF|i"},
      {"%Levelx", "Infox"},
      {"%LEVELS", "INFOS"},
      {"%Msg(x)", "hello(x)"},
      {"%Ns %UTCNs", "1700000000123456789 1700000000123456789"},
      {"%UTCDate %UTCTime", "2023-11-14 22:13:20"},
      {"%UTCDateX(y)", "2023-11-14X(y)"},
      {"%UTCDate()", "2023-11-14"},
      {"%EscM(31)x%EscM(0)", "\x1b[31mx\x1b[0m"},
      {"%EscM", "WRONG_ESCAPE"},
      {"a%rb%nc%td", "a\rb\nc\td"},
      {"100%% %Msg", "100% hello"},
      {"%%", "%"},
      {"no verbs", "no verbs"},
      {"", ""},
      {"%File:%Line", "line_format_test.cpp:" + std::to_string(probe.line())},
      {"%FullPath", __FILE__},
      {"%Func / %FuncShort", "fmttest.Probe.where / where"},
      {"%lx%nx", "ix\nx"},
      {"<m>%Msg</m>", "<m>hello</m>"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.format), c.want) << c.format;
}

TEST(LineFormat, LevelNamesOfEveryLevel) {
  EXPECT_EQ(render("%Level %LEV %l", LogLevel::Trace), "Trace TRC t");
  EXPECT_EQ(render("%Level %LEV %l", LogLevel::Critical), "Critical CRT c");
  EXPECT_EQ(render("%Level", static_cast<LogLevel>(9)), "WRONG_LOGLEVEL");
}

TEST(LineFormat, LocalTimeVerbsFollowTheZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
  EXPECT_EQ(render("%Date %Time"), "2023-11-15 06:13:20");
  EXPECT_EQ(render("%Dates"), "2023-11-15s");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(LineFormat, UnknownCallSite) {
  EXPECT_EQ(render("%File %Line %Func", LogLevel::Info, "m", std::source_location()),
            "unknown call site -1 unknown call site");
}

TEST(LineFormat, CompileErrors) {
  for (const char* bad : {"%", "abc%", "%1", "% x", "%Foo", "%xyz", "%Date(abc", "%EscM(31"}) {
    EXPECT_FALSE(LineFormat::compile(bad).has_value()) << bad;
  }
}

}  // namespace
