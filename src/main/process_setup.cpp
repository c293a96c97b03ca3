#include "main/process_setup.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace app {

namespace {

constexpr int kArenaMax = 4;

}  // namespace

void ensureStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is fd itself, as the ones below it are open.
    // Inherited by child processes on purpose, like any standard descriptor.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      (void)::dup2(opened, fd);
      (void)::close(opened);
    }
  }
}

namespace {

void preInit(int, char**, char**) { ensureStandardDescriptors(); }

// Runs before the initialisers of the shared libraries and of every static
// object: nothing can have opened a file yet.
[[gnu::section(".preinit_array"), gnu::used]] constexpr void (*kPreInit)(int, char**, char**) = preInit;

}  // namespace

void setupProcess() {
  ensureStandardDescriptors();
  std::signal(SIGPIPE, SIG_IGN);
  (void)::mallopt(M_ARENA_MAX, kArenaMax);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace app
