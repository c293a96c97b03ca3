// BlockingPool: the threads on which request handlers that may block run, so
// that the event loop never waits for them (a card read runs the reader tool
// for up to 600 s). Threads are started when work arrives and none is free,
// up to maxThreads; more work waits its turn in order. A thread with nothing
// to do for a few seconds ends, so an idle server keeps none. close() lets
// the free threads end at once and refuses new work; work under way runs to
// its end on its (detached) thread, which keeps the pool's state alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace webserver {

class BlockingPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit BlockingPool(std::size_t maxThreads, std::chrono::milliseconds keepIdle = std::chrono::seconds(5));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the task; false (the task dropped unrun) once closed or when no
  // thread can be started and none is running to take it.
  bool submit(Task task);
  void close();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable wake;
    std::deque<Task> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t maxThreads = 0;
    std::chrono::milliseconds keepIdle{};
    bool closed = false;
  };
  static void worker(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

}  // namespace webserver
