// Bytes from a client through the HTTP frame: the request parser, routing,
// the cross-origin filter, the endpoints' parameter reading and reply writing,
// over a local socket pair, all on one thread. Properties: no crash, the
// connection always ends (the run cannot hang), every dispatched request gets
// exactly one reply, and the only reply beyond those is one final refusal
// (400, 413 or 431) of what could not be read, after which nothing follows.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/webapi/reply.h"
#include "webserver/cors_filter.h"
#include "webserver/web_server.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

int dispatched = 0;

webserver::HandlerResult endpoint(webserver::RequestContext& c) {
  const service::CallParams p = service::parseParam(c);
  const std::array<json::Member, 4> record{json::Member{"code", "0"}, json::Member{"retcode", "0x90"},
                                           json::Member{"retmsg", "ok"}, json::Member{"errmsg", ""}};
  if (auto err = service::returnWebCall(p.callback, p.ie, record, c)) {
    return webserver::HandlerError::other(err->text);
  }
  return std::nullopt;
}

webserver::WebServer& server() {
  static webserver::WebServer* s = [] {
    auto* w = new webserver::WebServer;
    w->addRoute("GET", "/api/ReadMsg", endpoint);
    w->addRoute("GET", "/api/GetSAMID", endpoint);
    w->setFilter([cors = webserver::corsFilter({"*"})](webserver::RequestContext& c,
                                                        const webserver::Handler& next) {
      ++dispatched;
      return cors(c, next);
    });
    return w;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole exchange happens on this thread: the input goes into the socket
  // first and the replies stay there until the server is done, so both must
  // fit in the socket's buffer. 8 KiB of requests give at most about 512
  // replies of a few hundred bytes each.
  if (size > 8192) return 0;
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  const int big = 4 * 1024 * 1024;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  check(::send(fds[0], data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size));
  ::shutdown(fds[0], SHUT_WR);

  dispatched = 0;
  server().serveConnection(fds[1]);
  ::close(fds[1]);
  std::string output;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, 0)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);

  // Header values cannot hold CR LF and no body here does, so every reply head
  // ends at one "\r\n\r\n".
  const std::size_t interim = count(output, "HTTP/1.1 100 Continue\r\n\r\n");
  const std::size_t replies = count(output, "\r\n\r\n") - interim;
  const std::size_t handled = static_cast<std::size_t>(dispatched);
  if (replies != handled) {
    check(replies == handled + 1);
    const std::string_view out = output;
    check(out.ends_with("400 Bad Request") || out.ends_with("413 Payload Too Large") ||
          out.ends_with("431 Request Header Fields Too Large"));
  }
  return 0;
}
