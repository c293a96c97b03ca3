// ServerState: what a WebServer and everything serving for it share: the
// routes and the filter (set before start(), read only afterwards), the
// limits, the blocking pool, and under mu the registry of the running
// start(): its loop and the counts of open connections under the caps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "webserver/blocking_pool.h"
#include "webserver/cors_filter.h"
#include "webserver/handler.h"
#include "webserver/request_context.h"
#include "webserver/server_limits.h"

namespace webserver::detail {

struct Loop;

// Handlers off the loop at once; more wait their turn (the reader lock lets
// one card read run at a time anyway).
inline constexpr std::size_t kMaxBlockingThreads = 16;
// Connections gone since the peak before freed heap is given back.
inline constexpr std::size_t kTrimAfter = 64;

struct Route {
  std::string method;
  std::string path;
  Handler handler;  // what the filter calls, on the loop
};

struct ServerState {
  std::vector<Route> routes;
  Filter filter;
  Handler notFound = [](RequestContext&) -> HandlerResult {
    return HandlerError::statusError(404, "Not Found");
  };
  Handler methodNotAllowed = [](RequestContext&) -> HandlerResult {
    return HandlerError::statusError(405, "Method Not Allowed");
  };
  ServerLimits limits = ServerLimits::fromEnvironment();
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>(kMaxBlockingThreads);

  mutable std::mutex mu;
  bool started = false;
  bool closing = false;
  std::string listenError;
  std::shared_ptr<Loop> loop;                          // of the running start()
  std::unordered_map<std::string, std::size_t> perAddress;
  std::size_t openConnections = 0;
  std::size_t remoteConnections = 0;  // of openConnections, those not from loopback
  std::size_t peakConnections = 0;    // since the heap was last trimmed
  std::size_t taken = 0;  // connections accepted, for the fail_accept test hook
  std::atomic<std::uint16_t> port{0};
  // Hooks for a service manager (WebServer::setOnServing, setLoopTick).
  std::function<void(std::string_view)> onServing;
  std::chrono::milliseconds tickEvery{0};
  std::function<void(std::size_t, std::size_t)> tick;

  // Runs the filter and the handler on the calling thread. Returns the work
  // that the handler left for a blocking thread; without it, an error result
  // went to sendErrorReply.
  RequestContext::Continuation dispatch(RequestContext& c, bool deferAllowed) const;

  // After a flood the heap keeps what the connections took: each time the
  // count has fallen to half of its peak since the last trim (and by
  // kTrimAfter at least), what is free is given back to the system, on a
  // thread of the pool (it takes a while for a large heap). mu held.
  bool shouldTrim() {
    if (openConnections * 2 > peakConnections || peakConnections - openConnections < kTrimAfter) return false;
    peakConnections = openConnections;
    return true;
  }
  void trimHeap();
};

}  // namespace webserver::detail
