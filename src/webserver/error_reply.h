// sendErrorReply: answers a request whose handler returned an error. A status
// error gives its status and message; any other error gives 500 "Internal
// Server Error" and its own text is never sent. A committed response gets
// nothing more. A HEAD request gets status and headers only; any other the
// body {"message":"<message>"} and a line feed (indented when the query has
// "pretty"), as "application/json; charset=UTF-8" unless a Content-Type was
// set before. The error is not logged.
#pragma once

#include "webserver/handler_error.h"
#include "webserver/request_context.h"

namespace webserver {

void sendErrorReply(const HandlerError& error, RequestContext& c);

}  // namespace webserver
