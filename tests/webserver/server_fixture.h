// Helpers of the webserver suites.
//   RunningServer: a WebServer serving on a thread of its own; the
//     constructor returns once the start line is out (or start() failed), the
//     destructor closes the server and waits for start() to return and for
//     the connection threads to end.
//   openDescriptors() / liveThreads(): entries of /proc/self/fd and
//     /proc/self/task; settlesTo() polls until a count comes back down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "webserver/web_server.h"

namespace webtest {

using namespace std::chrono_literals;

class RunningServer {
 public:
  explicit RunningServer(const std::function<void(webserver::WebServer&)>& setup,
                         std::string address = "0.0.0.0:0");
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  bool listening() const { return server_.port() != 0; }
  std::uint16_t port() const { return server_.port(); }
  webserver::WebServer& server() { return server_; }

  // close() and the result of start(); nothing when start() did not return in time.
  std::optional<bool> closeAndWait(std::chrono::milliseconds timeout = 5s);
  // The result of start() once it returned by itself.
  std::optional<bool> waitForEnd(std::chrono::milliseconds timeout);

 private:
  std::size_t baseThreads_ = 0;
  webserver::WebServer server_;
  std::future<bool> result_;
  std::thread thread_;
};

std::size_t openDescriptors();
std::size_t liveThreads();
// Polls count() until it is at most limit; returns the last count.
std::size_t settlesTo(const std::function<std::size_t()>& count, std::size_t limit,
                      std::chrono::milliseconds timeout = 10s);

// Whether the tests run under ThreadSanitizer, which makes them many times
// slower and limits the number of threads.
constexpr bool kSanitized =
#if defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

}  // namespace webtest
