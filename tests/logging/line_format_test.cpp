/*
 * Tests compiled line formats: a format string is compiled once into a LineFormat, then rendered
 * for a LineRecord holding level, message and call context. render() fixes the time to kTime and,
 * by default, the call site to fmttest::Probe::where, so verbs for time, file, line and function
 * give known text. The tables cover each verb, the predefined std: formats, date layouts inside
 * parentheses, where a verb's run of letters ends, unknown call sites and formats that compile
 * refuses. Tests that read local time set TZ and put it back afterwards.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <utility>
#include <string>

#include "logging/format/line_format.h"
#include "logging/config/log_config.h"

namespace fmttest {
// A call site inside a namespace and a class, so %Func prints the dotted qualified name
// fmttest.Probe.where and %FuncShort only where.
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

// When compilation fails it records a failure and returns an empty string instead of dereferencing
// an empty optional.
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

// The default format is nanoseconds since the epoch, the level in brackets and the message; an
// empty message still keeps its space and newline.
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
  // After %, a known verb must start the run of letters, and the rest of the run is printed
  // literally: %Levelx is Infox, so Level wins over Lev. A parenthesised parameter counts only
  // when the verb is the whole run: %UTCDate() is a layout, %UTCDateX(y) is not. %EscM without a
  // parameter prints a marker instead.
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

// 9 lies past the named levels; %Level prints a marker for it.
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
  // kTime is 22:13:20 UTC, and eight hours later in CST-8 crosses midnight into 15 November.
  EXPECT_EQ(render("%Date %Time"), "2023-11-15 06:13:20");
  // The s after the verb stays literal text.
  EXPECT_EQ(render("%Dates"), "2023-11-15s");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Sets TZ for one test and puts the old value back.
struct ZoneScope {
  // The optional keeps an unset TZ apart from an empty one, so the destructor restores exactly the
  // earlier state.
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved) {
      ::setenv("TZ", saved->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved;
};

// Expected texts are built from the probe's short path and line, so they do not depend on where
// the sources sit. The XML and JSON formats end without a newline; std:debug, std:debug-short and
// std:fast end with one.
TEST(LineFormat, PredefinedFormats) {
  ZoneScope zone("UTC0");
  const auto probe = fmttest::Probe::where();
  // Uses the same shortPath the formats print, so test and code agree on the path.
  const std::string rel(CallerContext{kTime, probe}.shortPath());
  const std::string line = std::to_string(probe.line());
  const std::pair<std::string_view, std::string> cases[] = {
      {"std:xml-debug", "<time>1700000000123456789</time><lev>Inf</lev><msg>hello</msg><path>" + rel +
                            "</path><func>fmttest.Probe.where</func><line>" + line + "</line>"},
      {"std:xml-debug-short", "<t>1700000000123456789</t><l>i</l><m>hello</m><p>" + rel +
                                  "</p><f>fmttest.Probe.where</f>"},
      {"std:xml", "<time>1700000000123456789</time><lev>Inf</lev><msg>hello</msg>"},
      {"std:xml-short", "<t>1700000000123456789</t><l>i</l><m>hello</m>"},
      {"std:json-debug", "{\"time\":1700000000123456789,\"lev\":\"Inf\",\"msg\":\"hello\",\"path\":\"" +
                             rel + "\",\"func\":\"fmttest.Probe.where\",\"line\":\"" + line + "\"}"},
      {"std:json-debug-short", "{\"t\":1700000000123456789,\"l\":\"Inf\",\"m\":\"hello\",\"p\":\"" + rel +
                                   "\",\"f\":\"fmttest.Probe.where\"}"},
      {"std:json", "{\"time\":1700000000123456789,\"lev\":\"Inf\",\"msg\":\"hello\"}"},
      {"std:json-short", "{\"t\":1700000000123456789,\"l\":\"Inf\",\"m\":\"hello\"}"},
      {"std:debug", "[INFO] " + rel + ":fmttest.Probe.where." + line + " 2023-11-14 22:13:20 hello\n"},
      {"std:debug-short", "[INFO] 2023-11-14 22:13:20 hello\n"},
      {"std:fast", "1700000000123456789 i hello\n"},
  };
  for (const auto& [id, want] : cases) {
    // Null means the id is unknown, as std:nope shows below; the ASSERT ends the test before *text
    // could read through null.
    const std::string_view* text = logging::predefinedFormat(id);
    ASSERT_NE(text, nullptr) << id;
    EXPECT_EQ(render(*text), want) << id;
  }
  EXPECT_EQ(logging::predefinedFormat("std:nope"), nullptr);
}

// Inside the parameter, letters after % follow strftime-like rules: %3N, %6N and %1N cut the
// fraction 123456789 to 123, 123456 and 1; %-d and %-m drop the leading zero; %% is one percent;
// an unknown letter such as %q stays as written; empty parentheses give the plain date.
TEST(LineFormat, DateLayouts) {
  ZoneScope zone("CST-8");  // local time is UTC+8: 2023-11-15 06:13:20
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"%Date(%Y/%m/%d %H.%M.%S)", "2023/11/15 06.13.20"},
      {"%UTCDate(%Y-%m-%d %H:%M:%S.%3N)", "2023-11-14 22:13:20.123"},
      {"%UTCDate(%N|%1N|%6N)", "123456789|1|123456"},
      {"%Date(%a %A %b %B %-d %-m %y)", "Wed Wednesday Nov November 15 11 23"},
      {"%UTCDate(%I%p %z)", "10PM +0000"},
      {"%Date(%z %Z)", "+0800 CST"},
      {"%Date(100%% %q)", "100% %q"},
      {"%Date()", "2023-11-15"},
      {"%UTCDate()%UTCTime", "2023-11-1422:13:20"},
      // A layout parameter only right after the whole run.
      {"%DateX(y)", "2023-11-15X(y)"},
      {"%Date(%Y)%%Y", "2023%Y"},
      {"%Date(%Y)(x)", "2023(x)"},
  };
  for (const auto& [format, want] : cases) EXPECT_EQ(render(format), want) << format;
}

TEST(LineFormat, RunsOfLettersOfAnyAlphabet) {
  // Letters of any alphabet continue the run: literal text after the verb, and
  // no parameter, since the verb is not the whole run.
  EXPECT_EQ(render("%Msgé"), "helloé");
  EXPECT_EQ(render("%UTCDateé(y)"), "2023-11-14é(y)");
  EXPECT_EQ(render("%Msg→"), "hello→");  // an arrow is no letter
  EXPECT_EQ(render("%UTCDate(%Y)→"), "2023→");
  // A run that starts with a non-ASCII letter, or with no letter at all, names no verb, so compile
  // refuses it.
  EXPECT_FALSE(LineFormat::compile("%é").has_value());
  EXPECT_FALSE(LineFormat::compile("%→").has_value());
}

TEST(LineFormat, UnknownCallSite) {
  EXPECT_EQ(render("%File %Line %Func", LogLevel::Info, "m", std::source_location()),
            "unknown call site -1 unknown call site");
}

// Refused are a lone or trailing %, a digit or space after %, a run that starts with no known
// verb, and a parameter whose closing parenthesis is missing.
TEST(LineFormat, CompileErrors) {
  for (const char* bad : {"%", "abc%", "%1", "% x", "%Foo", "%xyz", "%Date(abc", "%EscM(31"}) {
    EXPECT_FALSE(LineFormat::compile(bad).has_value()) << bad;
  }
}

}  // namespace
