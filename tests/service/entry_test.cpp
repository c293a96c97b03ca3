// ProtectRun's verdicts and Pause's line rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <any>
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

TEST(ProtectRun, Verdicts) {
  struct Case {
    std::function<void(service::Config)> entry;
    const char* level;
    const char* prefix;
  };
  const Case cases[] = {
      {[](service::Config) {}, "Info", "error:<nil>"},
      {[](service::Config c) { (void)std::vector<int>{}.at(c.ServerPort.size()); }, "Error", "runtime error:"},
      {[](service::Config) { (void)std::optional<int>{}.value(); }, "Error", "runtime error:"},
      {[](service::Config) { (void)std::get<int>(std::variant<int, double>{1.0}); }, "Error", "runtime error:"},
      {[](service::Config) { (void)std::any_cast<int>(std::any{}); }, "Error", "runtime error:"},
      {[](service::Config) { std::function<void()>{}(); }, "Error", "runtime error:"},
      {[](service::Config) { throw std::runtime_error("boom"); }, "Info", "error:boom"},
      {[](service::Config) { throw std::string("text"); }, "Info", "error:text"},
      {[](service::Config) { throw 7; }, "Info", "error:"},
  };
  for (const auto& c : cases) {
    const auto lines = protectRun(c.entry);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level) << lines[0].message;
    EXPECT_TRUE(lines[0].message.starts_with(c.prefix)) << lines[0].message;
    if (std::string_view(c.prefix) == "runtime error:") {
      // The fault's description follows the colon directly.
      EXPECT_GT(lines[0].message.size(), std::strlen(c.prefix));
      EXPECT_NE(lines[0].message[std::strlen(c.prefix)], ' ');
    }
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
