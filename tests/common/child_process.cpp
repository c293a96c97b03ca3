#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace testsupport {

ChildProcess::ChildProcess(Options o) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe2 failed");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.stdinPipe) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  // The child sees only what the test gives it, not what the test inherited.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    envMap[kv.substr(0, eq)] = kv;
  }
  // A test run started by a service manager must not hand its own
  // notification socket or watchdog to the processes under test: they would
  // take themselves for the managed service. A test that wants them sets them.
  for (const char* managed : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "INVOCATION_ID"}) {
    envMap.erase(managed);
  }
  for (const auto& kv : o.env) envMap[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> envStore;
  for (auto& [k, v] : envMap) envStore.push_back(v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argStore{o.exe.string()};
  argStore.insert(argStore.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& s : argStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, o.exe.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  stdinFd_ = inPipe[1];
  outThread_ = std::thread([this, fd = outPipe[0]] { reader(fd, &out_); });
  errThread_ = std::thread([this, fd = errPipe[0]] { reader(fd, &err_); });
}

ChildProcess::~ChildProcess() {
  if (running()) kill(9);
  waitExit(10s);
  closeStdin();
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
}

void ChildProcess::reader(int fd, std::string* sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

void ChildProcess::writeStdin(std::string_view text) {
  while (!text.empty() && stdinFd_ >= 0) {
    const ssize_t n = ::write(stdinFd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void ChildProcess::closeStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

std::optional<size_t> ChildProcess::waitForStdout(std::string_view needle, std::chrono::milliseconds timeout,
                                                  size_t from) {
  std::unique_lock lock(mu_);
  std::optional<size_t> pos;
  cv_.wait_for(lock, timeout, [&] {
    const size_t p = out_.find(needle, from);
    if (p != std::string::npos) pos = p;
    return pos.has_value();
  });
  return pos;
}

std::string ChildProcess::stdoutText() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::stderrText() {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited_) {
    if (tryReap() != 0) break;  // reaped, or no child to wait for
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  if (exited_ && WIFEXITED(status_)) {
    // Let the readers collect the last output.
    if (outThread_.joinable()) outThread_.join();
    if (errThread_.joinable()) errThread_.join();
    return WEXITSTATUS(status_);
  }
  return std::nullopt;
}

bool ChildProcess::running() { return !exited_ && tryReap() == 0; }

pid_t ChildProcess::tryReap() {
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    exited_ = true;
    status_ = st;
    signalled_ = WIFSIGNALED(st);
  }
  return r;
}

void ChildProcess::kill(int sig) {
  if (!exited_) ::kill(pid_, sig);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

std::optional<LogLine> parseLogLine(const std::string& line) {
  static const std::regex re(R"(^[0-9]+ \[(Trace|Debug|Info|Warn|Error|Critical)\] (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return std::nullopt;
  return LogLine{m[1].str(), m[2].str()};
}

}  // namespace testsupport
