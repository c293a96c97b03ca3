// The off-loop runner: a handler's blocking part (its continuation) runs on
// a thread of the blocking pool while the session waits for its outcome and
// watches the client. The outcome comes back through the loop's queue. The
// request's stop token stops when the client goes (the end of the stream or
// a reset), when the client sends more than a header section's limit
// meanwhile (no next request is that large: it is abuse of the wait, which
// would hide the client's going), and when the server is closed.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "webserver/connection.h"
#include "webserver/request_context.h"

namespace webserver::detail {

// Runs rest off the loop; resumes with its outcome once it has ended.
// conn.peerGone or conn.abusive then say whether the client is to get no
// reply.
asio::awaitable<OffLoopOutcome> runOffLoop(std::shared_ptr<Connection> self, RequestContext& context,
                                           RequestContext::Continuation rest);

// The handler's blocking part, on a thread of the pool. External linkage so
// that it is named in the stack trace of a handler fault.
void runHandlerOffLoop(Connection& conn, RequestContext& context, RequestContext::Continuation& rest,
                       OffLoopOutcome& out);

}  // namespace webserver::detail
