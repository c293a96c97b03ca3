// ExecCommand: present/absent results, interleaving, failures and their log
// lines, and children that outlive the shell.
#include "service/core/exec_command.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stop_token>
#include <thread>

#include "child_process.h"
#include "fd_capture.h"
#include "temp_dir.h"
#include "logging/log.h"

using namespace testsupport;
using namespace std::chrono_literals;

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

namespace {

bool processGone(pid_t pid) {
  // Gone, or a zombie that is not ours to reap. A process that ends between
  // the open and the read fails the read (ESRCH): readFile gives "" then,
  // where reading through a stream iterator would throw.
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (text.empty()) return true;
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z' &&
         text.find(" " + std::to_string(::getpid()) + " ", close) != close + 3;
}

}  // namespace

// A stop ends the shell's whole process group - the shell and what it
// started - with SIGTERM, or SIGKILL after the grace time for a group that
// ignores SIGTERM; the run gives no result and no Error line.
TEST(ExecCommand, StopEndsTheProcessGroup) {
  struct Case {
    const char* command;
    std::chrono::milliseconds atLeast;
    std::chrono::milliseconds atMost;
  };
  const Case cases[] = {
      {"sleep 30 & echo $! > pids; echo $$ >> pids; wait", 0ms, 1500ms},
      {"trap '' TERM; sleep 30 & echo $! > pids; echo $$ >> pids; wait; wait", service::kStopGrace - 100ms,
       service::kStopGrace + 1500ms},
      // The tool closes its output and stays on: ended all the same.
      {"trap '' TERM; (exec >&- 2>&-; sleep 30) & echo $! > pids; echo $$ >> pids; wait", service::kStopGrace - 100ms,
       service::kStopGrace + 1500ms},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string pids = (dir.path() / "pids").string();
    std::filesystem::remove(pids);
    std::stop_source stop;
    FdCapture cap;
    auto run = std::async(std::launch::async, [&] {
      return service::ExecCommand("cd " + dir.path().string() + " && { " + c.command + "; }", stop.get_token());
    });
    struct StopOnExit {
      std::stop_source& s;
      ~StopOnExit() { s.request_stop(); }
    } stopOnExit{stop};
    const auto ready = std::chrono::steady_clock::now() + 5s;
    while (readFile(pids).find('\n') == std::string::npos || splitLines(readFile(pids)).size() < 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), ready);
      std::this_thread::sleep_for(10ms);
    }
    const auto t0 = std::chrono::steady_clock::now();
    stop.request_stop();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(run.get(), std::nullopt);
    EXPECT_GE(took, c.atLeast);
    EXPECT_LE(took, c.atMost);
    logging::flushLog();
    EXPECT_EQ(cap.finish(), "");
    for (const auto& line : splitLines(readFile(pids))) {
      const pid_t pid = std::stoi(line);
      const auto until = std::chrono::steady_clock::now() + 2s;
      while (!processGone(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(processGone(pid)) << "process " << pid << " is left";
    }
  }
}

// A token that is never stopped changes nothing; a stop before the run
// starts nothing.
TEST(ExecCommand, StopTokenWithoutAStop) {
  std::stop_source stop;
  EXPECT_EQ(service::ExecCommand("printf 'a'; printf 'b' >&2", stop.get_token()), std::optional<std::string>("ab"));
  TempDir dir;
  stop.request_stop();
  const std::string marker = (dir.path() / "ran").string();
  EXPECT_EQ(service::ExecCommand("touch " + marker, stop.get_token()), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(marker));
}
