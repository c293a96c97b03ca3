// The connection session: one coroutine per connection that reads a
// request (skipping empty lines, answering "Expect: 100-continue", each wait
// under its own time-out), dispatches it through the router, runs a
// handler's blocking part off the loop, writes the reply, and then keeps
// the connection for the next request, or lingers and closes it.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "webserver/connection.h"

namespace webserver::detail {

// The session of one connection. External linkage so that it is named in
// the stack trace of a handler fault.
asio::awaitable<void> connectionSession(std::shared_ptr<Connection> self);

// Starts the session on the connection's executor; a fault that escapes it
// is reported (throttled) and ends that connection only.
void spawnConnection(const std::shared_ptr<Connection>& conn);

}  // namespace webserver::detail
