// Runs a shell command line the way the service runs the reader tool:
// "/bin/bash" "-c" LINE in a given directory, standard input from /dev/null,
// standard output and standard error captured (apart, or joined into one pipe
// like the service does). The child's environment is the test's own without
// any CORVELLE_* variable and RUNTIME_DIRECTORY, plus the given variables, so a developer's
// settings cannot change what a test sees. ToolInstall: a temporary
// installation directory holding a copy of the tool as reader/a.out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "temp_dir.h"

namespace readertest {

using Env = std::vector<std::pair<std::string, std::string>>;

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // standard output (both streams when joined)
  std::string err;  // standard error when not joined
  std::chrono::steady_clock::duration elapsed{};
};

class ShellProcess {
 public:
  // newGroup: the shell leads a process group of its own (as the service
  // runs the tool), so that the group can be signalled.
  ShellProcess(const std::string& line, const std::filesystem::path& cwd, const Env& env,
               bool joinStderr, bool newGroup = false);
  ~ShellProcess();
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  // True while the child has not ended; never blocks. A child blocked on a
  // full pipe still counts as running: see outputPending.
  bool running();
  // True when output (or end of output) waits to be read; never blocks.
  bool outputPending() const;
  // Reads all output, reaps the child and returns what it did.
  RunResult wait();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool newGroup_ = false;
  bool reaped_ = false;
  int status_ = -1;
  std::chrono::steady_clock::time_point start_;
};

RunResult runShell(const std::string& line, const std::filesystem::path& cwd, const Env& env = {},
                   bool joinStderr = false);

class ToolInstall {
 public:
  // Copies the tool at toolPath into reader/ of a fresh directory, made in
  // base when given (else in the temporary directory).
  explicit ToolInstall(const std::filesystem::path& toolPath,
                       const std::filesystem::path& base = {});
  ~ToolInstall();
  ToolInstall(const ToolInstall&) = delete;
  ToolInstall& operator=(const ToolInstall&) = delete;

  const std::filesystem::path& dir() const { return base_.empty() ? dir_.path() : own_; }
  std::filesystem::path reader() const { return dir() / "reader"; }
  // Runs "cd ./reader/ && ./a.out" followed by args from dir().
  RunResult run(const std::string& args, const Env& env = {}, bool joinStderr = false) const;

 private:
  testsupport::TempDir dir_;
  std::filesystem::path base_, own_;
};

}  // namespace readertest
