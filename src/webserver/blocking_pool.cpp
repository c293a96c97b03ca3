#include "webserver/blocking_pool.h"

#include <system_error>
#include <thread>

namespace webserver {

BlockingPool::BlockingPool(std::size_t maxThreads, std::chrono::milliseconds keepIdle)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
  state_->keepIdle = keepIdle;
}

BlockingPool::~BlockingPool() { close(); }

bool BlockingPool::submit(Task task) {
  std::unique_lock lock(state_->mu);
  if (state_->closed) return false;
  state_->queue.push_back(std::move(task));
  if (state_->idle >= state_->queue.size() || state_->threads >= state_->maxThreads) {
    state_->wake.notify_one();
    return true;
  }
  ++state_->threads;
  lock.unlock();
  try {
    std::thread(worker, state_).detach();
  } catch (const std::system_error&) {
    lock.lock();
    --state_->threads;
    if (state_->threads == 0) {  // nobody will ever take it
      state_->queue.pop_back();
      return false;
    }
  }
  return true;
}

void BlockingPool::close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->wake.notify_all();
}

void BlockingPool::worker(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    if (state->queue.empty()) {
      if (state->closed) break;
      ++state->idle;
      const bool woken = state->wake.wait_for(lock, state->keepIdle,
                                              [&] { return !state->queue.empty() || state->closed; });
      --state->idle;
      if (!woken) break;
      continue;
    }
    Task task = std::move(state->queue.front());
    state->queue.pop_front();
    lock.unlock();
    task();  // tasks catch what they throw
    task = nullptr;
    lock.lock();
  }
  --state->threads;
}

}  // namespace webserver
