#include "service/core/exec_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "logging/log.h"

extern char** environ;

namespace service {
namespace {

// Closes a descriptor on scope exit unless released.
struct FdGuard {
  int fd = -1;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
};

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    std::string text = "signal: " + std::string(name ? name : std::to_string(sig).c_str());
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unexpected wait status " + std::to_string(status);
}

// Builds the spawn attributes: default handlers for every signal the service
// may have changed (SIGPIPE is ignored in the service), and an empty mask.
struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

std::optional<std::string> ExecCommand(std::string_view strCommand) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    logError(std::string("pipe: ") + std::strerror(errno));
    return std::nullopt;
  }
  FdGuard readEnd{fds[0]};
  FdGuard writeEnd{fds[1]};

  SpawnAttr sa;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigset_t emptyMask;
  sigemptyset(&emptyMask);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setsigmask(&sa.attr, &emptyMask);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&sa.actions, fds[1], 2);

  std::string command(strCommand);
  char arg0[] = "/bin/bash";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, command.data(), nullptr};

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/bash", &sa.actions, &sa.attr, argv, environ);
  if (rc != 0) {
    logError(std::string("fork/exec /bin/bash: ") + std::strerror(rc));
    return std::nullopt;
  }
  ::close(writeEnd.fd);
  writeEnd.fd = -1;

  // Read until every holder of the write side has closed it.
  std::string output;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      break;
    }
  }

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    logError(std::string("wait: ") + std::strerror(errno));
    return std::nullopt;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  logError(describeWaitStatus(status));
  return std::nullopt;
}

}  // namespace service
