#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace readertest {
namespace {

std::system_error sysError(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

ShellProcess::ShellProcess(const std::string& line, const std::filesystem::path& cwd,
                           const Env& env, bool joinStderr, bool newGroup)
    : newGroup_(newGroup), start_(std::chrono::steady_clock::now()) {
  std::vector<std::string> envStrings;
  // A runtime directory of the caller's (a test run under systemd) would
  // move the tool's read-once mark out of the test's installation.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "CORVELLE_", 9) != 0 && std::strncmp(*e, "RUNTIME_DIRECTORY=", 18) != 0)
      envStrings.emplace_back(*e);
  for (const auto& [name, value] : env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int outPipe[2], errPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw sysError("pipe2");
  if (!joinStderr && pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw sysError("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, joinStderr ? outPipe[1] : errPipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::string lineCopy = line;
  char bash[] = "/bin/bash", dashC[] = "-c";
  char* argv[] = {bash, dashC, lineCopy.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (newGroup) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  int rc = posix_spawn(&pid_, "/bin/bash", &actions, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  if (errPipe[1] >= 0) close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (rc != 0) {
    close(outFd_);
    if (errFd_ >= 0) close(errFd_);
    outFd_ = errFd_ = -1;
    errno = rc;
    throw sysError("posix_spawn /bin/bash");
  }
}

ShellProcess::~ShellProcess() {
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
  if (pid_ > 0 && !reaped_) {
    kill(newGroup_ ? -pid_ : pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

bool ShellProcess::running() {
  if (reaped_) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = decodeStatus(status);
    return false;
  }
  return true;
}

bool ShellProcess::outputPending() const {
  for (int fd : {outFd_, errFd_}) {
    if (fd < 0) continue;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) return true;
  }
  return false;
}

RunResult ShellProcess::wait() {
  RunResult result;
  struct Stream {
    int* fd;
    std::string* text;
  } streams[2] = {{&outFd_, &result.out}, {&errFd_, &result.err}};
  char buf[65536];
  while (outFd_ >= 0 || errFd_ >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    Stream* owner[2];
    for (auto& s : streams)
      if (*s.fd >= 0) {
        fds[n] = {*s.fd, POLLIN, 0};
        owner[n++] = &s;
      }
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      throw sysError("poll");
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(*owner[i]->fd);
        *owner[i]->fd = -1;
      } else {
        owner[i]->text->append(buf, static_cast<size_t>(got));
      }
    }
  }
  if (!reaped_) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0)
      if (errno != EINTR) throw sysError("waitpid");
    reaped_ = true;
    status_ = decodeStatus(status);
  }
  result.status = status_;
  result.elapsed = std::chrono::steady_clock::now() - start_;
  return result;
}

RunResult runShell(const std::string& line, const std::filesystem::path& cwd, const Env& env,
                   bool joinStderr) {
  ShellProcess p(line, cwd, env, joinStderr);
  return p.wait();
}

ToolInstall::ToolInstall(const std::filesystem::path& toolPath, const std::filesystem::path& base)
    : base_(base) {
  if (!base_.empty()) {
    std::filesystem::create_directories(base_);
    std::string tmpl = (base_ / "install-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw sysError("mkdtemp");
    own_ = tmpl;
    std::filesystem::permissions(own_, std::filesystem::perms(0755));
  }
  std::filesystem::create_directory(reader());
  std::filesystem::copy_file(toolPath, reader() / "a.out");
}

ToolInstall::~ToolInstall() {
  std::error_code ec;
  if (!own_.empty()) std::filesystem::remove_all(own_, ec);
}

RunResult ToolInstall::run(const std::string& args, const Env& env, bool joinStderr) const {
  return runShell("cd ./reader/ && ./a.out" + args, dir(), env, joinStderr);
}

}  // namespace readertest
