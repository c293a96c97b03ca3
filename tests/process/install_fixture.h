// InstallFixture: a temporary installation directory for one run of the
// service binary: config/, reader/ with a fake reader tool, and helpers to
// start the service there and read its console.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace testsupport {

// A bash stand-in for the reader tool. It appends its argument words, one
// bracketed word each, as one line to args.log; answers -v with version.txt;
// otherwise sleeps for sleep.txt seconds; while hold.txt exists it creates
// "started" and waits (a minute at most) for a file "release", so that a test
// knows when a run holds the reader and decides when it ends; then it prints
// stderr.txt on standard error and output.txt on standard output, and exits
// with exit.txt's status.
// All files are read from reader/ at every run.
inline constexpr const char* kFakeTool = R"SH(#!/bin/bash
line=""
for w in "$@"; do line+="[$w]"; done
printf '%s\n' "$line" >> args.log
if [ "$1" = "-v" ]; then
  [ -f version.txt ] && cat version.txt
  exit "$(cat vexit.txt 2>/dev/null || echo 0)"
fi
[ -f sleep.txt ] && sleep "$(cat sleep.txt)"
if [ -f hold.txt ]; then
  : > started
  for _ in $(seq 1200); do [ -f release ] && break; sleep 0.05; done
fi
[ -f stderr.txt ] && cat stderr.txt >&2
[ -f output.txt ] && cat output.txt
exit "$(cat exit.txt 2>/dev/null || echo 0)"
)SH";

class InstallFixture {
 public:
  InstallFixture();
  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path reader() const { return dir() / "reader"; }

  void writeConfig(std::string_view text);
  void installFakeTool(std::string_view version = "fake-reader 1.0");
  void readerFile(const std::string& name, std::string_view content);

  // Starts the service binary in the installation directory.
  std::unique_ptr<ChildProcess> start(bool stdinPipe = true, std::vector<std::string> env = {});

 private:
  TempDir tmp_;
};

// Waits for the web server's start line and returns the port it names; 0
// when no start line came in time.
std::uint16_t waitForListeningPort(ChildProcess& p, std::chrono::milliseconds timeout = 10s);

// The messages of the default-format log lines in the output, in order.
std::vector<LogLine> logLines(const std::string& output);

}  // namespace testsupport
