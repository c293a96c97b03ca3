#include "webserver/error_reply.h"

#include <array>
#include <string_view>

namespace webserver {

void sendErrorReply(const HandlerError& error, RequestContext& c) {
  int status = 500;
  std::string_view message = "Internal Server Error";
  if (error.isStatusError()) {
    status = error.status;
    message = error.message;
  }
  if (c.committed()) return;
  // HEAD too: the context sends the head that GET would get, without the body.
  const std::array<json::Member, 1> body{json::Member{"message", message}};
  (void)c.replyJson(status, body);
}

}  // namespace webserver
