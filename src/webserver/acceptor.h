// The acceptor: takes new connections from the listening socket on the
// loop's first context, admits them under the caps (admission.h), sets
// their socket options and hands each to a context of the loop, round
// robin, where its session runs. A failure while taking one connection
// (out of memory) closes that connection only; temporary accept() failures
// (out of descriptors) back off 5 ms doubling to 1 s. Refusals at a cap and
// accept failures give at most one server error line a second.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "webserver/event_loop.h"
#include "webserver/server_state.h"

namespace webserver::detail {

// Accepts until close() or a failure that does not pass.
asio::awaitable<void> acceptLoop(std::shared_ptr<ServerState> state, std::weak_ptr<Loop> loop,
                                 asio::ip::tcp::acceptor& acceptor);

}  // namespace webserver::detail
