// Loop: the event loop of one start(), one io_context per loop thread (one
// thread per CPU the process may use, at most 4; the thread that calls
// start() is one of them). Connections are spread over the contexts round
// robin and stay on the one that took them. requestStop() posts the stop to
// every context: each shuts its own connections down on its own thread,
// fires the stop token of every handler they run off the loop, and ends.
// runLoop runs a context on the calling thread until it stops, marking the
// thread as one that never waits for log output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "webserver/frame_asio.h"

namespace webserver::detail {

struct Connection;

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
  // Per context, the connections it serves: touched only on the thread of
  // that context (a connection registers itself when it is made there).
  std::vector<std::unordered_set<Connection*>> served;
  // Closes the listener; run by the stop on the first context, the one the
  // acceptor waits on. Set before the loop runs.
  std::function<void()> stopAccepting;
  std::atomic<std::size_t> next{0};
  bool stopPosted = false;  // under the server's lock

  explicit Loop(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<asio::io_context>(1));
      busy.push_back(asio::make_work_guard(*contexts.back()));
      // Opens the context's descriptors (epoll, its wake-up and timer) now
      // rather than with its first connection.
      asio::steady_timer opener(*contexts.back());
    }
    served.resize(threads);
  }
  asio::io_context& first() { return *contexts.front(); }
  // The index of the context for the next connection, round robin.
  std::size_t pick() { return next.fetch_add(1, std::memory_order_relaxed) % contexts.size(); }
  // Stops every context at once, whatever it still has to do.
  void stop() {
    for (auto& c : contexts) c->stop();
  }
  // Posts the stop to each context: there it closes the listener (the
  // first context), shuts down every connection the context serves, fires
  // the stop token of the handler each runs off the loop, and stops the
  // context. Called under the server's lock, once per loop; the stop runs
  // only while the loop does, so it needs no hold on the loop.
  void requestStop();
  // Drops the contexts from `from` on (their threads could not start);
  // under the server's lock, before they have run.
  void dropContexts(std::size_t from) {
    while (contexts.size() > from) {
      busy.pop_back();
      contexts.pop_back();
      served.pop_back();
    }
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
