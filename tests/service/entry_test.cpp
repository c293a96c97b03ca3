// ProtectRun's verdicts and Pause's line rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "child_process.h"
#include "fd_capture.h"
#include "logging/log.h"
#include "main/pause.h"
#include "main/protect_run.h"

using namespace testsupport;

namespace {

std::vector<LogLine> protectRun(const std::function<void(service::Config)>& entry) {
  service::Config config;
  config.ServerPort = "1";
  FdCapture cap;
  app::ProtectRun(entry, config);
  logging::flushLog();
  std::vector<LogLine> out;
  for (const auto& line : splitLines(cap.finish())) {
    if (auto l = parseLogLine(line)) out.push_back(*l);
  }
  return out;
}

}  // namespace

namespace {

// The what() of what fn throws, as the standard library words it.
std::string whatOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

struct Base {
  virtual ~Base() = default;
};
struct Derived : Base {};

}  // namespace

// One row per way the entry can end, each caught type of ProtectRun among
// them: the one line it logs, level and message in full. Run-time faults are
// made as the code would make them where the library words the text.
TEST(ProtectRun, Verdicts) {
  using Entry = std::function<void()>;
  const Entry outOfRange = [] { (void)std::vector<int>{}.at(1); };
  const Entry badOptional = [] { (void)std::optional<int>{}.value(); };
  const Entry badVariant = [] { (void)std::get<int>(std::variant<int, double>{1.0}); };
  const Entry badAny = [] { (void)std::any_cast<int>(std::any{}); };
  const Entry badCast = [] {
    Base b;
    Base& r = b;
    (void)dynamic_cast<Derived&>(r);
  };
  const Entry badTypeid = [] { throw std::bad_typeid(); };  // typeid(*null) would trip UBSan
  const Entry badCall = [] { std::function<void()>{}(); };
  const Entry badWeak = [] { std::shared_ptr<int>{std::weak_ptr<int>{}}; };
  const Entry badExpected = [] { (void)std::expected<int, int>(std::unexpect, 3).value(); };
  struct Case {
    const char* what;
    Entry entry;
    const char* level;
    std::string message;
  };
  const std::string rt = "runtime error:";
  const Case cases[] = {
      {"returns", [] {}, "Info", "error:<nil>"},
      {"out_of_range", outOfRange, "Error", rt + whatOf(outOfRange)},
      {"length_error", [] { throw std::length_error("too long"); }, "Error", rt + "too long"},
      {"bad_optional_access", badOptional, "Error", rt + whatOf(badOptional)},
      {"bad_variant_access", badVariant, "Error", rt + whatOf(badVariant)},
      {"bad_any_cast", badAny, "Error", rt + whatOf(badAny)},
      {"bad_cast", badCast, "Error", rt + whatOf(badCast)},
      {"bad_typeid", badTypeid, "Error", rt + whatOf(badTypeid)},
      {"bad_function_call", badCall, "Error", rt + whatOf(badCall)},
      {"bad_weak_ptr", badWeak, "Error", rt + whatOf(badWeak)},
      {"bad_expected_access", badExpected, "Error", rt + whatOf(badExpected)},
      {"range_error", [] { throw std::range_error("out of range"); }, "Error", rt + "out of range"},
      {"overflow_error", [] { throw std::overflow_error("too big"); }, "Error", rt + "too big"},
      {"underflow_error", [] { throw std::underflow_error("too small"); }, "Error", rt + "too small"},
      {"other exception", [] { throw std::runtime_error("boom"); }, "Info", "error:boom"},
      {"logic_error", [] { throw std::invalid_argument("no such thing"); }, "Info", "error:no such thing"},
      {"std::string", [] { throw std::string("text"); }, "Info", "error:text"},
      {"const char*", [] { throw "chars"; }, "Info", "error:chars"},
      {"anything else", [] { throw 7; }, "Info", "error:unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The library's texts are not empty, so each row checks more than the prefix.
    EXPECT_NE(c.message, rt);
    const auto lines = protectRun([&](service::Config) { c.entry(); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    EXPECT_EQ(lines[0].message, c.message);
  }
}

namespace {

// Feeds input to waitForEmptyLine through a pipe (closing it afterwards when
// closeAfter) and tells whether the wait ended within a short time.
bool pauseEnds(const std::string& input, bool closeAfter) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::atomic<bool> done{false};
  std::thread t([&] {
    app::waitForEmptyLine(fds[0]);
    done = true;
  });
  std::thread writer([&] {
    size_t off = 0;
    while (off < input.size()) {
      const ssize_t n = ::write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  });
  writer.join();
  if (closeAfter) ::close(fds[1]);
  for (int i = 0; i < 50 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool ended = done;
  if (!closeAfter) ::close(fds[1]);
  t.join();
  ::close(fds[0]);
  return ended;
}

}  // namespace

TEST(Pause, LineRules) {
  EXPECT_TRUE(pauseEnds("\n", false));
  EXPECT_TRUE(pauseEnds("\r\n", false));
  EXPECT_TRUE(pauseEnds("abc\n\n", false));
  EXPECT_TRUE(pauseEnds("abc\r\ndef\n\r\n", false));
  EXPECT_FALSE(pauseEnds("abc\n", false));
  EXPECT_FALSE(pauseEnds("abc\r\n \n\r\r\n", false));
  EXPECT_TRUE(pauseEnds("abc", true));  // end of input
  EXPECT_TRUE(pauseEnds("", true));
  // A line of 65,535 bytes fits; one more byte before the line feed does not.
  EXPECT_FALSE(pauseEnds(std::string(65535, 'x') + "\n", false));
  EXPECT_TRUE(pauseEnds(std::string(65536, 'x') + "\n", false));
  EXPECT_TRUE(pauseEnds(std::string(70000, 'x'), false));
}
