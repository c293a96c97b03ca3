#include "service/core/exec_command.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <algorithm>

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

// Whether a process other than a zombie is in the process group. Zombies
// count as gone: the ended tool's are reaped by whoever adopted them.
bool groupHasLiveMembers(pid_t group) {
  if (::kill(-group, 0) != 0) return false;
  DIR* proc = ::opendir("/proc");
  if (!proc) return true;
  bool live = false;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[sizeof e->d_name + 16];
    std::snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "pid (comm) state ppid pgrp ...": comm may hold anything but its last ')'.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    if (!close || std::sscanf(close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z') {
      live = true;
      break;
    }
  }
  ::closedir(proc);
  return live;
}

// The process-wide stop, and the count of stoppable runs in progress.
struct Runs {
  std::stop_source stopAll;
  std::mutex mu;
  std::condition_variable none;
  int running = 0;
};

Runs& runs() {
  static Runs* r = new Runs;  // never destroyed: a run may outlive main
  return *r;
}

struct RunCount {
  RunCount() {
    std::lock_guard lock(runs().mu);
    ++runs().running;
  }
  ~RunCount() {
    std::lock_guard lock(runs().mu);
    if (--runs().running == 0) runs().none.notify_all();
  }
};

}  // namespace

void StopAllCommands() { runs().stopAll.request_stop(); }

bool WaitForCommands(std::chrono::milliseconds wait) {
  std::unique_lock lock(runs().mu);
  return runs().none.wait_for(lock, wait, [] { return runs().running == 0; });
}

std::optional<std::string> ExecCommand(std::string_view strCommand) { return ExecCommand(strCommand, {}); }

std::optional<std::string> ExecCommand(std::string_view strCommand, std::stop_token stop) {
  const bool stoppable = stop.stop_possible();
  std::optional<RunCount> counted;
  if (stoppable) counted.emplace();
  const std::stop_token stopAll = runs().stopAll.get_token();
  if (stop.stop_requested() || (stoppable && stopAll.stop_requested())) return std::nullopt;
  // Wakes the read loop when a stop comes.
  FdGuard wake{stoppable ? ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1};
  if (stoppable && wake.fd < 0) {
    logError(std::string("eventfd: ") + std::strerror(errno));
    return std::nullopt;
  }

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
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (stoppable) {
    posix_spawnattr_setpgroup(&sa.attr, 0);  // its own group, to end it whole
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&sa.attr, flags);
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

  const auto wakeUp = [fd = wake.fd] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  };
  std::stop_callback onStop(stop, wakeUp);
  // The process's stop reaches only runs that can be stopped at all.
  std::stop_callback onStopAll(stoppable ? stopAll : std::stop_token(), wakeUp);

  // Read until every holder of the write side has closed it, or until the
  // stopped group is gone.
  std::string output;
  char buf[65536];
  bool stopped = false;
  bool killed = false;
  auto killAt = std::chrono::steady_clock::time_point::max();
  for (;;) {
    if (stoppable) {
      pollfd fds[2] = {{readEnd.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
      int timeout = -1;
      if (stopped) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killAt - std::chrono::steady_clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      const int r = ::poll(fds, stopped ? 1 : 2, timeout);
      if (r < 0 && errno == EINTR) continue;
      if (!stopped && r > 0 && (fds[1].revents & POLLIN)) {
        stopped = true;
        (void)::kill(-pid, SIGTERM);
        killAt = std::chrono::steady_clock::now() + kStopGrace;
        continue;
      }
      if (stopped && r == 0) {
        (void)::kill(-pid, SIGKILL);
        killed = true;
        break;  // whoever else holds the pipe, the group is gone
      }
      if (r > 0 && !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    }
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR && errno != EAGAIN) {
      break;
    }
  }
  // The pipe has ended, but what is left of a stopped group (a tool that
  // closed its output) gets SIGKILL at the end of the grace time all the same.
  int status = 0;
  bool reaped = false;
  if (stopped && !killed) {
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < killAt) {
      if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
      gone = reaped && !groupHasLiveMembers(pid);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone) (void)::kill(-pid, SIGKILL);
  }
  if (!reaped) {
    pid_t waited;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
      logError(std::string("wait: ") + std::strerror(errno));
      return std::nullopt;
    }
  }
  if (stopped) return std::nullopt;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  logError(describeWaitStatus(status));
  return std::nullopt;
}

}  // namespace service
