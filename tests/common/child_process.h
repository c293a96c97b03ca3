// ChildProcess: starts a program with its own working directory and extra
// environment, standard input from a pipe or /dev/null, and collects its
// standard output and error in the background. The destructor kills and
// reaps the process if it is still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

class ChildProcess {
 public:
  struct Options {
    std::filesystem::path exe;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::vector<std::string> env;  // "NAME=value" added to (or replacing in) the test's environment
    bool stdinPipe = true;         // false: /dev/null
  };

  explicit ChildProcess(Options o);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void writeStdin(std::string_view text);
  void closeStdin();

  // Waits until standard output holds needle (searching from offset `from`);
  // returns its position, or nullopt on time-out.
  std::optional<size_t> waitForStdout(std::string_view needle, std::chrono::milliseconds timeout = 10s,
                                      size_t from = 0);
  std::string stdoutText();
  std::string stderrText();

  // The exit status when the process exited within the time; nullopt otherwise
  // (or when it was ended by a signal: then signalled() is true).
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
  bool running();
  bool signalled() const { return signalled_; }
  void kill(int sig = 9);

 private:
  void reader(int fd, std::string* sink);
  // waitpid without blocking; records the status when the child is reaped.
  // Returns waitpid's result: the pid, 0 while running, -1 on error.
  pid_t tryReap();

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread outThread_, errThread_;
  bool exited_ = false;
  bool signalled_ = false;
  int status_ = 0;
};

// Splits text into lines at "\n" (the last piece is dropped when empty).
std::vector<std::string> splitLines(const std::string& text);

// For a line of the default log format ("<ns> [<Level>] <message>"): level and
// message; nullopt when the line does not have that form.
struct LogLine {
  std::string level;
  std::string message;
};
std::optional<LogLine> parseLogLine(const std::string& line);

}  // namespace testsupport
