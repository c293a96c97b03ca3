/*
 * Runs a WebServer on a thread of its own and hands start()'s result back through a promise; the
 * constructor polls until the port is nonzero, start() has returned, or 5 s pass. The destructor
 * closes the server, joins the thread, then waits for the thread count to fall back to the
 * baseline taken at construction. Descriptor and thread counts come from /proc entries, and
 * settlesTo polls them every 5 ms.
 */
#include "server_fixture.h"

#include <dirent.h>

namespace webtest {

RunningServer::RunningServer(const std::function<void(webserver::WebServer&)>& setup, std::string address) {
  std::thread([] {}).join();  // runtime helper threads (ThreadSanitizer's) start with the first thread
  baseThreads_ = liveThreads();
  if (setup) setup(server_);
  std::promise<bool> promise;
  result_ = promise.get_future();
  // mutable is needed because set_value changes the promise moved into the lambda.
  thread_ = std::thread([this, address = std::move(address), p = std::move(promise)]() mutable {
    p.set_value(server_.start(address));
  });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!listening() && result_.wait_for(1ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
  }
}

RunningServer::~RunningServer() {
  server_.close();
  if (thread_.joinable()) thread_.join();
  // Connection threads end on their own after close(); wait for them, so
  // that the next test starts without their descriptors.
  settlesTo(liveThreads, baseThreads_, 5s);
}

std::optional<bool> RunningServer::closeAndWait(std::chrono::milliseconds timeout) {
  server_.close();
  return waitForEnd(timeout);
}

std::optional<bool> RunningServer::waitForEnd(std::chrono::milliseconds timeout) {
  // A future is no longer valid after get(), so a second call returns nothing instead of joining
  // twice.
  if (!result_.valid()) return std::nullopt;
  if (result_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  const bool r = result_.get();
  thread_.join();
  return r;
}

namespace {

std::size_t countEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (!d) return 0;
  std::size_t n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips . and .., which every directory lists.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

std::size_t openDescriptors() {
  return countEntries("/proc/self/fd") - 1;  // without the one that lists them
}

std::size_t liveThreads() { return countEntries("/proc/self/task"); }

std::size_t settlesTo(const std::function<std::size_t()>& count, std::size_t limit,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t n = count();
  while (n > limit && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    n = count();
  }
  return n;
}

}  // namespace webtest
