#include "webserver/event_loop.h"

#include <sched.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <exception>
#include <string>

#include <boost/asio/post.hpp>

#include "logging/core/logger.h"
#include "webserver/connection.h"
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


void Loop::requestStop() {
  if (stopPosted) return;
  stopPosted = true;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    asio::post(*contexts[i], [this, i] {
      if (i == 0 && stopAccepting) stopAccepting();
      for (Connection* conn : served[i]) conn->shutDown();
      contexts[i]->stop();
    });
  }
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


namespace {

// One timer per context, re-armed after each tick.
struct LoopTicker : std::enable_shared_from_this<LoopTicker> {
  asio::steady_timer timer;
  std::chrono::milliseconds every;
  std::function<void(std::size_t, std::size_t)> tick;
  std::size_t index;
  std::size_t loops;
  LoopTicker(asio::io_context& ioc, std::chrono::milliseconds e, std::function<void(std::size_t, std::size_t)> t,
             std::size_t i, std::size_t n)
      : timer(ioc), every(e), tick(std::move(t)), index(i), loops(n) {}
  void fire() {
    tick(index, loops);
    timer.expires_after(every);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->fire();
    });
  }
};

}  // namespace

void startLoopTicks(Loop& loop, std::chrono::milliseconds every,
                    const std::function<void(std::size_t, std::size_t)>& tick) {
  if (!tick || every <= std::chrono::milliseconds::zero()) return;
  const std::size_t n = loop.contexts.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto ticker = std::make_shared<LoopTicker>(*loop.contexts[i], every, tick, i, n);
    asio::post(*loop.contexts[i], [ticker] { ticker->fire(); });
  }
}

}  // namespace webserver::detail
