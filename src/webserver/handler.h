// Handler and Filter: the shapes of request handling. A handler answers one
// request through its RequestContext and returns an error value, empty on
// success; an error goes to sendErrorReply. A filter encloses the handler
// that routing picked: it may work on the context before and after calling
// the handler, or answer by itself without calling it.
#pragma once

#include <functional>

#include "webserver/handler_error.h"
#include "webserver/request_context.h"

namespace webserver {

using Handler = std::function<HandlerResult(RequestContext&)>;
using Filter = std::function<HandlerResult(RequestContext&, const Handler&)>;

}  // namespace webserver
