// Loop: the event loop of one start(), one io_context per loop thread (one
// thread per CPU the process may use, at most 4; the thread that calls
// start() is one of them). Connections are spread over the contexts round
// robin and stay on the one that took them. runLoop runs a context on the
// calling thread until it stops, marking the thread as one that never waits
// for log output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "webserver/frame_asio.h"

namespace webserver::detail {

// The event loop of one start(): owned by start() and by work running off
// the loop, so that it outlives every use of its executors.
//
// It is one io_context per thread: a connection stays on the thread that
// took it, so its work needs no lock and no hand-over between threads (one
// io_context shared by the threads measured 0.7-0.8 of nginx's requests per
// second on the benchmark; see bench/README.md).
struct Loop {
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Work> busy;  // a context without connections waits for them
  std::atomic<std::size_t> next{0};

  explicit Loop(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      busy.push_back(asio::make_work_guard(*contexts.back()));
      // Opens the context's descriptors (epoll, its wake-up and timer) now
      // rather than with its first connection.
      asio::steady_timer opener(*contexts.back());
    }
  }
  asio::io_context& first() { return *contexts.front(); }
  // The context of the next connection, round robin.
  asio::io_context& pick() { return *contexts[next.fetch_add(1, std::memory_order_relaxed) % contexts.size()]; }
  void stop() {
    for (auto& c : contexts) c->stop();
  }
};

// The threads of the event loop: one per CPU this process may run on, at
// most 4.
std::size_t loopThreadCount();

// One thread of the event loop. A fault escaping a handler (there should be
// none) is reported and the thread runs on.
void runLoop(asio::io_context& ioc);

// Runs tick(i, n) on each context i of the loop's n, at once and then every
// `every` while that context turns, until the loop stops: a context that is
// stuck stops ticking. Nothing when tick is empty or `every` is not positive.
void startLoopTicks(Loop& loop, std::chrono::milliseconds every,
                    const std::function<void(std::size_t, std::size_t)>& tick);

}  // namespace webserver::detail
