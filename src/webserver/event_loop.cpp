#include "webserver/event_loop.h"

#include <sched.h>

#include <algorithm>
#include <exception>
#include <string>

#include "logging/core/logger.h"
#include "webserver/server_output.h"

namespace webserver::detail {

namespace {

constexpr std::size_t kMaxLoopThreads = 4;

}  // namespace

std::size_t loopThreadCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t cpus = 1;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  return std::clamp<std::size_t>(cpus, 1, kMaxLoopThreads);
}


void runLoop(asio::io_context& ioc) {
  // A loop thread never waits for log output: a stalled standard output
  // must not stop the serving.
  struct MustNotWait {
    bool before = logging::threadMustNotWait();
    MustNotWait() { logging::setThreadMustNotWait(true); }
    ~MustNotWait() { logging::setThreadMustNotWait(before); }
  } mustNotWait;
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      writeServerError(std::string("event loop fault: ") + e.what());
    } catch (...) {
      writeServerError("event loop fault: unknown exception");
    }
  }
}


}  // namespace webserver::detail
