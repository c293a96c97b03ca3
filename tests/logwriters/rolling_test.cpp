// The rolling file writer against a real directory: roll names and contents,
// prefix mode, maxrolls, foreign files, date rolls on a test clock, modes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <map>
#include <thread>

#include "dir_listing.h"
#include "fd_capture.h"
#include "logging/format/date_layout.h"
#include "logging/writers/file_writer.h"
#include "logging/writers/log_files.h"
#include "logging/writers/rolling_file_writer.h"
#include "temp_dir.h"

using logging::RollingFileOptions;
using logging::RollingFileWriter;
using logwriters_test::names;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A 60-byte line that names its number.
std::string line60(int n) {
  std::string s = "line " + std::to_string(n) + " ";
  s.resize(59, '.');
  return s + "\n";
}

struct SizeCase {
  const char* name;
  RollingFileOptions::NameMode mode;
  int maxRolls;
  int lines;
  std::map<std::string, std::string> before;  // files present at the start, in logs/
  std::map<std::string, std::string> after;   // every file in logs/ at the end
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SizeRolling : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeRolling, RollsIntoTheExpectedFiles) {
  const SizeCase& c = GetParam();
  TempDir tmp;
  for (const auto& [name, content] : c.before) writeFile(tmp.path() / "logs" / name, content);
  RollingFileOptions o;
  o.kind = RollingFileOptions::Kind::Size;
  o.fileName = (tmp.path() / "logs" / "app.log").string();
  o.maxSize = 100;
  o.maxRolls = c.maxRolls;
  o.nameMode = c.mode;
  RollingFileWriter w(o);
  for (int i = 1; i <= c.lines; ++i) ASSERT_FALSE(w.write(line60(i))) << i;
  ASSERT_FALSE(w.close());
  std::map<std::string, std::string> found;
  for (const auto& n : names(tmp.path() / "logs")) found[n] = readFile(tmp.path() / "logs" / n);
  EXPECT_EQ(found, c.after);
}

const auto P = RollingFileOptions::NameMode::Postfix;
const std::string L1 = line60(1), L2 = line60(2), L3 = line60(3), L4 = line60(4), L5 = line60(5),
                  L6 = line60(6), L7 = line60(7);

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeRolling,
    ::testing::Values(
        SizeCase{"OneLineNoRoll", P, 0, 1, {}, {{"app.log", L1}}},
        SizeCase{"ThirdLineRolls", P, 0, 3, {}, {{"app.log", L3}, {"app.log.1", L1 + L2}}},
        SizeCase{"SecondRollIsTwo", P, 0, 5, {},
                 {{"app.log", L5}, {"app.log.1", L1 + L2}, {"app.log.2", L3 + L4}}},
        SizeCase{"PrefixMode", RollingFileOptions::NameMode::Prefix, 0, 5, {},
                 {{"app.log", L5}, {"1.app.log", L1 + L2}, {"2.app.log", L3 + L4}}},
        SizeCase{"MaxRollsRemovesTheOldest", P, 2, 7, {},
                 {{"app.log", L7}, {"app.log.2", L3 + L4}, {"app.log.3", L5 + L6}}},
        // Numbering goes on after the highest roll; "old", "7x" and "" are no
        // tails and stay, as does another file's roll.
        SizeCase{"ForeignFilesStay", P, 1, 3,
                 {{"app.log.7", "seven"}, {"app.log.old", "o"}, {"app.log.7x", "x"}, {"app.log.", "e"},
                  {"other.log.1", "other"}},
                 {{"app.log", L3}, {"app.log.8", L1 + L2}, {"app.log.old", "o"}, {"app.log.7x", "x"},
                  {"app.log.", "e"}, {"other.log.1", "other"}}},
        // An existing file is appended to and its size counts.
        SizeCase{"ExistingFileCounts", P, 0, 2, {{"app.log", std::string(90, 'x')}},
                 {{"app.log", L2}, {"app.log.1", std::string(90, 'x') + L1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RollingFile, DirectoryAndFileModesAndNoLineWithMaxSizeZero) {
  TempDir tmp;
  const mode_t mask = logging::currentUmask();
  RollingFileOptions o;
  o.fileName = (tmp.path() / "a" / "b" / "app.log").string();
  o.maxSize = 1000;
  RollingFileWriter w(o);
  ASSERT_FALSE(w.write("x\n"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0767 & ~mask);
  ASSERT_EQ(::stat(o.fileName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);

  o.fileName = (tmp.path() / "zero.log").string();
  for (std::int64_t max : {0, -5}) {
    o.maxSize = max;
    RollingFileWriter z(o);
    for (int i = 0; i < 3; ++i) {
      auto err = z.write("never\n");
      ASSERT_TRUE(err);
      EXPECT_NE(err->text.find("Invalid argument"), std::string::npos) << err->text;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(o.fileName));
}

// A roll that fails (here the roll's name is taken by a directory) fails its
// line; the next line opens the file again, and the next roll tries again.
TEST(RollingFile, AFailedRollFailsOneLineNotTheWriter) {
  TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "app.log.1" / "in-the-way");
  RollingFileOptions o;
  o.fileName = (tmp.path() / "app.log").string();
  o.maxSize = 100;
  RollingFileWriter w(o);
  ASSERT_FALSE(w.write(line60(1)));
  ASSERT_FALSE(w.write(line60(2)));
  auto err = w.write(line60(3));
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("rename"), std::string::npos) << err->text;
  std::filesystem::remove_all(tmp.path() / "app.log.1");
  ASSERT_FALSE(w.write(line60(4)));
  ASSERT_FALSE(w.write(line60(5)));
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"app.log", "app.log.1"}));
  EXPECT_EQ(readFile(tmp.path() / "app.log.1"), line60(1) + line60(2) + line60(4));
  EXPECT_EQ(readFile(tmp.path() / "app.log"), line60(5));
}

// Lines far apart: the directory goes away, the roll at the next period fails,
// and the line of the period after that still finds its file again.
TEST(RollingFile, DateWriterRecoversFromAFailedRollWhenLinesAreSparse) {
  TempDir tmp;
  const std::time_t base = 1'700'000'000;
  long at = 0;
  RollingFileOptions o;
  o.kind = RollingFileOptions::Kind::Date;
  o.fileName = (tmp.path() / "logs" / "app.log").string();
  o.datePattern = "%Y%m%d-%H%M%S";
  o.now = [&] { return std::timespec{base + at, 0}; };
  RollingFileWriter w(o);
  ASSERT_FALSE(w.write("first\n"));
  std::filesystem::remove_all(tmp.path() / "logs");
  at = 10;
  EXPECT_TRUE(w.write("lost with the roll\n"));
  for (long second : {20, 30}) {
    at = second;
    const std::string line = "at " + std::to_string(second) + "\n";
    ASSERT_FALSE(w.write(line)) << line;
  }
  ASSERT_FALSE(w.close());
  logging::DateLayout layout(o.datePattern);
  const std::string roll20 = "app.log." + layout.render(std::timespec{base + 20, 0}, false);
  EXPECT_EQ(names(tmp.path() / "logs"), (std::vector<std::string>{"app.log", roll20}));
  EXPECT_EQ(readFile(tmp.path() / "logs" / roll20), "at 20\n");
  EXPECT_EQ(readFile(tmp.path() / "logs" / "app.log"), "at 30\n");
}

// A full file system (here: the file size limit) takes part of a line: the
// file is cut back to where that line began, so the next line is not glued to
// a fragment. Both the plain and the rolling file.
TEST(FullDisk, AShortWriteLeavesOnlyWholeLines) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  TempDir tmp;
  const std::string first = "T0 " + std::string(56, 'x') + "\n";   // 60 bytes
  const std::string second = "T1 " + std::string(96, 'y') + "\n";  // 100 bytes: does not fit
  const std::string third = "T2 z\n";
  struct Case {
    const char* name;
    std::unique_ptr<logging::Writer> writer;
    std::filesystem::path file;
  };
  RollingFileOptions ro;
  ro.fileName = (tmp.path() / "rolling.log").string();
  ro.maxSize = 1 << 20;
  std::vector<Case> cases;
  cases.push_back({"file", std::make_unique<logging::FileWriter>((tmp.path() / "plain.log").string()),
                   tmp.path() / "plain.log"});
  cases.push_back({"rollingfile", std::make_unique<RollingFileWriter>(ro), tmp.path() / "rolling.log"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.writer->write(first));
    rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto err = c.writer->write(second);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(err);
    EXPECT_EQ(readFile(c.file), first);
    ASSERT_FALSE(c.writer->write(third));
    EXPECT_EQ(readFile(c.file), first + third);
    ASSERT_FALSE(c.writer->close());
  }
  ::sigaction(SIGXFSZ, &old, nullptr);
}

// The cut after a short write follows the file as it is, not the writer's own
// count: another process that appends to the file keeps its lines, and a file
// emptied by the admin (": > app.log") gets no hole of NUL bytes. Both file
// writers, each case on a file of its own.
TEST(FullDisk, TheCutKeepsOtherWritersLinesAndMakesNoHole) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  TempDir tmp;
  const std::string own = "own " + std::string(195, 'o') + "\n";        // 200 bytes
  const std::string other = "other process line\n";                      // 19 bytes
  const std::string big = "big " + std::string(95, 'b') + "\n";          // 100 bytes
  const std::string after = "after\n";
  enum class Meddle { Append, Empty };
  struct Case {
    const char* name;
    Meddle meddle;
    std::string expected;  // the file after the failed line and one more
  };
  const Case cases[] = {
      {"another appender", Meddle::Append, own + other + after},
      {"emptied by the admin", Meddle::Empty, after},
  };
  for (const auto& c : cases) {
    for (const bool rolling : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (rolling ? ", rollingfile" : ", file"));
      const auto path = tmp.path() / (std::string(rolling ? "r-" : "f-") + (c.meddle == Meddle::Append ? "a" : "e") + ".log");
      std::unique_ptr<logging::Writer> w;
      if (rolling) {
        RollingFileOptions ro;
        ro.fileName = path.string();
        ro.maxSize = 1 << 20;
        w = std::make_unique<RollingFileWriter>(ro);
      } else {
        w = std::make_unique<logging::FileWriter>(path.string());
      }
      ASSERT_FALSE(w->write(own));
      if (c.meddle == Meddle::Append) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);  // as "echo >>" does
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
        ::close(fd);
      } else {
        ASSERT_EQ(::truncate(path.c_str(), 0), 0);
      }
      const auto size = std::filesystem::file_size(path);
      rlimit small = saved;
      small.rlim_cur = size + 40;  // takes 40 bytes of the 100
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      auto err = w->write(big);
      ::setrlimit(RLIMIT_FSIZE, &saved);
      ASSERT_TRUE(err);
      ASSERT_FALSE(w->write(after));
      ASSERT_FALSE(w->close());
      const std::string content = readFile(path);
      EXPECT_EQ(content, c.expected);
      EXPECT_EQ(content.find('\0'), std::string::npos) << "a hole";
    }
  }
  ::sigaction(SIGXFSZ, &old, nullptr);
}

// A date writer on a test clock: the layout has seconds, so each step below is
// a new "date".
struct DateStep {
  long second;  // seconds after the base time
  const char* line;
};
struct DateCase {
  const char* name;
  bool fullName;
  int maxRolls;
  std::vector<DateStep> steps;
  std::vector<std::pair<long, std::string>> rolls;  // second of the tail, content
  std::string current;                              // content of the current file
  long currentSecond;                               // its tail, with fullName
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << c.name; }

class DateRolling : public ::testing::TestWithParam<DateCase> {};

TEST_P(DateRolling, RollsAtTheFirstLineAfterTheDateChanged) {
  const DateCase& c = GetParam();
  TempDir tmp;
  const std::time_t base = 1'700'000'000;
  long at = 0;
  RollingFileOptions o;
  o.kind = RollingFileOptions::Kind::Date;
  o.fileName = (tmp.path() / "app.log").string();
  o.datePattern = "%Y%m%d-%H%M%S";
  o.fullName = c.fullName;
  o.maxRolls = c.maxRolls;
  o.now = [&] { return std::timespec{base + at, 0}; };
  logging::DateLayout layout(o.datePattern);
  auto tail = [&](long s) { return layout.render(std::timespec{base + s, 0}, false); };
  RollingFileWriter w(o);
  for (const auto& s : c.steps) {
    at = s.second;
    ASSERT_FALSE(w.write(s.line)) << s.line;
  }
  ASSERT_FALSE(w.close());
  std::map<std::string, std::string> expected;
  for (const auto& [second, content] : c.rolls) expected["app.log." + tail(second)] = content;
  expected[c.fullName ? "app.log." + tail(c.currentSecond) : "app.log"] = c.current;
  std::map<std::string, std::string> found;
  for (const auto& n : names(tmp.path())) found[n] = readFile(tmp.path() / n);
  EXPECT_EQ(found, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DateRolling,
    ::testing::Values(
        DateCase{"SameSecondNoRoll", false, 0, {{0, "a\n"}, {0, "b\n"}}, {}, "a\nb\n", 0},
        DateCase{"NewSecondRolls", false, 0, {{0, "a\n"}, {0, "b\n"}, {2, "c\n"}, {5, "d\n"}},
                 {{0, "a\nb\n"}, {2, "c\n"}}, "d\n", 0},
        DateCase{"MaxRollsOne", false, 1, {{0, "a\n"}, {1, "b\n"}, {2, "c\n"}, {3, "d\n"}},
                 {{2, "c\n"}}, "d\n", 0},
        // The current file carries the date; the roll keeps its name.
        DateCase{"FullName", true, 0, {{0, "a\n"}, {0, "b\n"}, {1, "c\n"}}, {{0, "a\nb\n"}}, "c\n", 1},
        DateCase{"FullNameMaxRolls", true, 1, {{0, "a\n"}, {1, "b\n"}, {2, "c\n"}}, {{1, "b\n"}}, "c\n", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The date text of a roll can come round again: the clock steps back (NTP
// corrects a machine that booted fast), or the hour repeats at the end of
// summer time under a pattern without the date. The earlier roll of that name
// is kept, the new one takes the next free name, and the repeat is reported.
TEST(RollingFile, ARepeatedDateTextKeepsBothRolls) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* tz;
    std::time_t base;
    std::vector<DateStep> steps;
    std::vector<std::pair<long, std::string>> rolls;  // second of the tail, content
    long repeated;                                    // the tail that repeats
    std::string repeatContent;                        // what "<roll>.1" holds
  };
  // 2023-10-29 00:30 UTC is 02:30 summer time in Central Europe; an hour
  // later it is 02:30 again, in winter time.
  const std::time_t fallBack = 1'698'539'400;
  const Case cases[] = {
      {"clock stepped back", "%Y%m%d-%H%M%S", "UTC0", 1'700'000'000,
       {{0, "a\n"}, {10, "b\n"}, {0, "c\n"}, {10, "d\n"}}, {{0, "a\n"}, {10, "b\n"}}, 0, "c\n"},
      {"summer time ends", "%H%M", "CET-1CEST,M3.5.0,M10.5.0/3", fallBack,
       {{0, "a\n"}, {60, "b\n"}, {3600, "c\n"}, {3660, "d\n"}}, {{0, "a\n"}, {60, "b\n"}}, 0, "c\n"},
  };
  const char* savedTz = std::getenv("TZ");
  const std::string oldTz = savedTz ? savedTz : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    TempDir tmp;
    long at = 0;
    RollingFileOptions o;
    o.kind = RollingFileOptions::Kind::Date;
    o.fileName = (tmp.path() / "app.log").string();
    o.datePattern = c.pattern;
    o.now = [&] { return std::timespec{c.base + at, 0}; };
    logging::DateLayout layout(o.datePattern);
    auto tail = [&](long s) { return layout.render(std::timespec{c.base + s, 0}, false); };
    ASSERT_EQ(tail(c.steps[2].second), tail(c.steps[0].second));  // the text does repeat
    RollingFileWriter w(o);
    testsupport::FdCapture err(STDERR_FILENO);
    for (const auto& s : c.steps) {
      at = s.second;
      ASSERT_FALSE(w.write(s.line)) << s.line;
    }
    ASSERT_FALSE(w.close());
    const std::string told = err.finish();
    std::map<std::string, std::string> expected;
    for (const auto& [second, content] : c.rolls) expected["app.log." + tail(second)] = content;
    expected["app.log." + tail(c.repeated) + ".1"] = c.repeatContent;
    expected["app.log"] = c.steps.back().line;
    std::map<std::string, std::string> found;
    for (const auto& n : names(tmp.path())) found[n] = readFile(tmp.path() / n);
    EXPECT_EQ(found, expected);
    EXPECT_NE(told.find("app.log." + tail(c.repeated) + " exists already"), std::string::npos) << told;
  }
  if (savedTz) {
    ::setenv("TZ", oldTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// On the real clock, with a layout that has seconds: the line after the
// second changed renames the file to the earlier second's name.
TEST(RollingFile, DateRollOnTheRealClock) {
  TempDir tmp;
  RollingFileOptions o;
  o.kind = RollingFileOptions::Kind::Date;
  o.fileName = (tmp.path() / "app.log").string();
  o.datePattern = "%Y%m%d%H%M%S";
  logging::DateLayout layout(o.datePattern);
  auto nowText = [&] {
    std::timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return layout.render(t, false);
  };
  RollingFileWriter w(o);
  // Start just after a second begins, so the first line is written in it.
  const std::string before = nowText();
  while (nowText() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string first = nowText();
  ASSERT_FALSE(w.write("a\n"));
  while (nowText() == first) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(w.write("b\n"));
  ASSERT_FALSE(w.close());
  EXPECT_EQ(names(tmp.path()), (std::vector<std::string>{"app.log", "app.log." + first}));
  EXPECT_EQ(readFile(tmp.path() / ("app.log." + first)), "a\n");
  EXPECT_EQ(readFile(tmp.path() / "app.log"), "b\n");
}

// The first check of a date writer only remembers: a file left from an earlier
// run is appended to, not rolled, even though its date is long past.
TEST(RollingFile, DateWriterAppendsToAnOldFileAtStart) {
  TempDir tmp;
  writeFile(tmp.path() / "app.log", "old\n");
  RollingFileOptions o;
  o.kind = RollingFileOptions::Kind::Date;
  o.fileName = (tmp.path() / "app.log").string();
  o.datePattern = "%Y-%m-%d";
  RollingFileWriter w(o);
  ASSERT_FALSE(w.write("new\n"));
  EXPECT_EQ(names(tmp.path()), std::vector<std::string>{"app.log"});
  EXPECT_EQ(readFile(tmp.path() / "app.log"), "old\nnew\n");
}

}  // namespace
