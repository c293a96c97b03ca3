// Routing: the path as sent and the exact method pick the handler (or the
// built-in 404 and 405 handlers), which runs inside the filter.
#include "webserver/error_reply.h"
#include "webserver/server_state.h"

namespace webserver::detail {

RequestContext::Continuation ServerState::dispatch(RequestContext& c, bool deferAllowed) const {
  const Handler* handler = &notFound;
  for (const Route& r : routes) {
    if (r.path != c.path()) continue;
    if (r.method == c.method()) {
      handler = &r.handler;
      break;
    }
    handler = &methodNotAllowed;
  }
  c.setDeferAllowed(deferAllowed);
  const HandlerResult result = filter ? filter(c, *handler) : (*handler)(c);
  c.setDeferAllowed(false);
  RequestContext::Continuation rest = c.takeContinuation();
  if (rest) return rest;
  if (result) sendErrorReply(*result, c);
  return nullptr;
}

}  // namespace webserver::detail
