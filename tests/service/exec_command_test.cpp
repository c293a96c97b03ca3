// ExecCommand: present/absent results, interleaving, failures and their log
// lines, and children that outlive the shell.
#include "service/core/exec_command.h"

#include <gtest/gtest.h>

#include <chrono>

#include "child_process.h"
#include "fd_capture.h"
#include "logging/log.h"

using namespace testsupport;

namespace {

struct ShellRun {
  std::optional<std::string> result;
  std::vector<LogLine> log;
};

ShellRun runShell(std::string_view command) {
  FdCapture cap;
  ShellRun r{service::ExecCommand(command), {}};
  logging::flushLog();
  for (const auto& line : splitLines(cap.finish())) {
    if (auto l = parseLogLine(line)) r.log.push_back(*l);
  }
  return r;
}

}  // namespace

TEST(ExecCommand, Results) {
  struct Case {
    const char* command;
    std::optional<std::string> result;
    const char* errorLine;  // nullptr: no log line
  };
  const Case cases[] = {
      {"true", std::string(), nullptr},
      {"printf 'a\\nb'", std::string("a\nb"), nullptr},
      {"echo out; exit 1", std::nullopt, "exit status 1"},
      {"exit 42", std::nullopt, "exit status 42"},
      {"kill -KILL $$", std::nullopt, "signal: Killed"},
      {"kill -TERM $$", std::nullopt, "signal: Terminated"},
      {"if then fi (", std::nullopt, "exit status 2"},  // the shell cannot parse the line
      {"cat", std::string(), nullptr},                   // standard input is the null device
      {"cd /nonexistent-dir-xyz", std::nullopt, "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const ShellRun r = runShell(c.command);
    EXPECT_EQ(r.result, c.result);
    if (c.errorLine) {
      ASSERT_EQ(r.log.size(), 1u);
      EXPECT_EQ(r.log[0].level, "Error");
      EXPECT_EQ(r.log[0].message, c.errorLine);
    } else {
      EXPECT_TRUE(r.log.empty());
    }
  }
}

TEST(ExecCommand, StandardErrorIsInterleavedInOrder) {
  const ShellRun r = runShell("echo 1; echo 2 >&2; echo 3; echo 4 >&2");
  EXPECT_EQ(r.result, std::string("1\n2\n3\n4\n"));
}

TEST(ExecCommand, WaitsForChildrenHoldingThePipe) {
  const auto t0 = std::chrono::steady_clock::now();
  const ShellRun r = runShell("(sleep 0.5; echo late) & echo early");
  EXPECT_EQ(r.result, std::string("early\nlate\n"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(450));
}

TEST(ExecCommand, ArgumentIsOneShellLine) {
  const ShellRun r = runShell("set -- a 'b c'; echo $#; printf '%s|' \"$@\"; echo \"$0\"");
  EXPECT_EQ(r.result, std::string("2\na|b c|/bin/bash\n"));
}

TEST(ExecCommand, LargeOutputAndBinaryBytes) {
  const ShellRun r = runShell("head -c 3000000 /dev/zero; printf '\\377\\000x'");
  ASSERT_TRUE(r.result);
  ASSERT_EQ(r.result->size(), 3000003u);
  EXPECT_EQ(r.result->substr(3000000), std::string("\xff\0x", 3));
}

TEST(ExecCommand, ChildGetsDefaultSigpipe) {
  // The service ignores SIGPIPE; its children must not inherit that.
  ::signal(SIGPIPE, SIG_IGN);
  const ShellRun r = runShell("yes | head -n 2; echo \"${PIPESTATUS[0]}\"");
  EXPECT_EQ(r.result, std::string("y\ny\n141\n"));
}
