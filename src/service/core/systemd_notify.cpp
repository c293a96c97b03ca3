#include "service/core/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace service::systemd {
namespace {

const char* notifySocket() {
  const char* path = std::getenv("NOTIFY_SOCKET");
  return path != nullptr && path[0] != '\0' ? path : nullptr;
}

}  // namespace

bool underServiceManager() { return notifySocket() != nullptr; }

bool notify(std::string_view state) {
  const char* path = notifySocket();
  if (path == nullptr) return false;
  const std::size_t length = std::strlen(path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';  // an abstract name
  const socklen_t addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address), addressLength);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

std::optional<std::chrono::microseconds> watchdogTimeout() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID"); pid != nullptr) {
    char* end = nullptr;
    const long long p = std::strtoll(pid, &end, 10);
    if (end == pid || *end != '\0' || p != static_cast<long long>(::getpid())) return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long us = std::strtoull(usec, &end, 10);
  if (end == usec || *end != '\0' || errno != 0 || us == 0) return std::nullopt;
  return std::chrono::microseconds(us);
}

void LoopWatchdog::alive(std::size_t loop, std::size_t loops) {
  std::lock_guard lock(mu_);
  if (seen_.size() != loops) seen_.assign(loops, false);
  if (loop >= loops) return;
  seen_[loop] = true;
  if (std::find(seen_.begin(), seen_.end(), false) != seen_.end()) return;
  std::fill(seen_.begin(), seen_.end(), false);
  ++pings_;
  notify("WATCHDOG=1");
}

std::size_t LoopWatchdog::pings() const {
  std::lock_guard lock(mu_);
  return pings_;
}

}  // namespace service::systemd
