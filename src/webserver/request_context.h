// RequestContext: one request as its handler sees it, and the one response
// that the handler writes through it.
//
// Request side: the method as sent, the path (the target before "?", as sent,
// before percent-decoding), the raw query (everything after the first "?"),
// the headers (names compared without regard to case) and the client's
// address. Query parameters follow the rules of QueryParams; they are parsed
// on the first queryValue/hasQueryKey of the request, once.
//
// Response side: headers under canonical names (see header_name.h); a status
// that is written once: the first writeStatus wins, marks the response
// committed and freezes the headers (later header changes are ignored). The
// reply operations (replyEmpty, replyJson, replyJsonp, flush) send the complete
// response - status line, headers, body - to the sink in one write and return
// the write's error, so a handler that holds a lock holds it until its reply
// is on the wire. writeStatus and writeBody build a response piece by piece;
// it goes out at flush(), or when the server calls finish() after the handler.
// Once the response is out, further body bytes are dropped and the reply
// operations return an error without writing.
//
// The response on the wire, in this order: the status line ("HTTP/1.0" for an
// HTTP/1.0 request, "HTTP/1.1" otherwise); the headers sorted by name in byte
// order, the values of one name in the order added; Date; Content-Length (not
// for 1xx, 204 and 304, which carry no body); "Connection: close" when an
// HTTP/1.1 connection ends after the response, "Connection: keep-alive" when
// an HTTP/1.0 connection stays open. Date, Content-Length, Transfer-Encoding
// and Connection belong to the server: a handler's values under those names
// are not sent. CR and LF in a header value go out as blanks. A HEAD request
// gets the head that its body would have, without the body.
//
// A status outside 100..999 is written as 500.
//
// The server reuses one context for the requests of a connection:
// beginRequest() starts the next request and keeps the buffers. A context
// belongs to the thread that serves its request; it takes no lock.
//
// Blocking work and the client's going. The server runs handlers on its
// event loop or off it (see web_server.h). A handler on the loop that has to
// block (run the reader tool) hands the rest of its work to
// continueOffLoop(rest): the server runs rest on a thread of its own once
// the handler and the filter have returned, and takes rest's result as the
// handler's. While a handler runs off the loop the server watches the
// connection: when the client closes it (a FIN or a reset; a pipelined next
// request is no such thing) stopToken() is stopped. A handler that sees the
// stop ends its work early and writes no reply; the server then closes the
// connection without one. On the loop, and in a context that no server
// serves (tests), the token never stops and continueOffLoop runs rest at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_writer.h"
#include "logging/error.h"
#include "webserver/handler_error.h"
#include "webserver/query_params.h"
#include "webserver/response_sink.h"

namespace webserver {

class RequestContext {
 public:
  using Continuation = std::function<HandlerResult(RequestContext&)>;

  explicit RequestContext(ResponseSink& sink);
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  // --- Setting up a request (the server, and tests) ---

  // Starts a new request: clears the request and the response, keeps the
  // remote address and the buffers. version is 10 or 11 (HTTP/1.0, 1.1).
  void beginRequest(std::string_view method, std::string_view target, int version = 11);
  void addRequestHeader(std::string_view name, std::string_view value);
  void setRemoteAddress(std::string_view address) { remoteAddress_.assign(address); }
  // Between requests of a kept-alive connection: gives back the memory that a
  // large request or response left, so that an idle connection keeps only a
  // small fixed amount whatever its last request was.
  void releaseLargeBuffers();
  // Whether the connection stays open after this response; it decides the
  // Connection header. beginRequest sets it to true for HTTP/1.1.
  void setKeepAlive(bool keepAlive) { keepAlive_ = keepAlive; }
  bool keepAlive() const { return keepAlive_; }
  int version() const { return version_; }

  // --- The request ---

  const std::string& method() const { return method_; }
  const std::string& path() const { return path_; }
  const std::string& rawQuery() const { return rawQuery_; }
  // The first value of the request header name (any case), or "".
  std::string requestHeader(std::string_view name) const;
  // "ip:port", "[ip6]:port" for IPv6 (an IPv4 client of a dual-stack socket
  // appears with its IPv4 address).
  const std::string& remoteAddress() const { return remoteAddress_; }

  // The first value of the query parameter name, or "".
  std::string queryValue(std::string_view name);
  // Whether the query has the parameter name, whatever its value.
  bool hasQueryKey(std::string_view name);

  // --- The response ---

  // Replaces every value of the header by value.
  void setHeader(std::string_view name, std::string_view value);
  // Appends value to the values of the header.
  void addHeader(std::string_view name, std::string_view value);
  // The first value of the header, or "".
  std::string getHeader(std::string_view name) const;

  // Records the status and freezes the headers; ignored once committed.
  void writeStatus(int status);
  int status() const { return status_; }
  bool committed() const { return committed_; }
  // Whether the response has gone to the sink.
  bool sent() const { return sent_; }

  // Appends body bytes, writing status 200 first when nothing is committed.
  // The bytes go out with flush(); after that they are dropped.
  void writeBody(std::string_view bytes);
  // Sends the response as it stands (status 200 when none was written).
  std::optional<logging::Error> flush();

  // Status and headers, no body. A write error is dropped.
  void replyEmpty(int status);
  // The object as JSON and a line feed; indented when the query has "pretty".
  // Content-Type "application/json; charset=UTF-8" unless one is set.
  std::optional<logging::Error> replyJson(int status, std::span<const json::Member> object);
  // callback, "(", the JSON text and a line feed as replyJson, ");".
  // Content-Type "application/javascript; charset=UTF-8" unless one is set.
  std::optional<logging::Error> replyJsonp(int status, std::string_view callback,
                                           std::span<const json::Member> object);

  // The server, after the handler: sends the response unless it went out
  // already (an empty 200 when the handler wrote nothing).
  std::optional<logging::Error> finish();

  // --- Blocking work and the client's going (see the top) ---

  // Stopped when the client has gone while this request's handler runs off
  // the event loop.
  std::stop_token stopToken() const { return stopToken_; }
  // From a handler: run rest off the event loop after the handler returns.
  // Returns rest's result when it ran at once, nothing when it was deferred;
  // the handler returns what this returns.
  HandlerResult continueOffLoop(Continuation rest);

  // The server: whether continueOffLoop may defer (true only for a handler
  // on the event loop), the token of the request, and the deferred work.
  void setDeferAllowed(bool allowed) { deferAllowed_ = allowed; }
  void setStopToken(std::stop_token token) { stopToken_ = std::move(token); }
  Continuation takeContinuation() { return std::exchange(continuation_, nullptr); }

 private:
  struct Field {
    std::string name;
    std::string value;
  };

  void ensureQuery();
  std::size_t findHeader(std::string_view name) const;  // index, or resCount_
  void removeHeader(std::string_view name);
  void setDefaultContentType(std::string_view type);
  std::optional<logging::Error> appendJsonAndFlush(int status, std::string_view callback, bool jsonp,
                                                   std::span<const json::Member> object);
  void buildHead();

  ResponseSink& sink_;

  std::string method_;
  std::string path_;
  std::string rawQuery_;
  std::string remoteAddress_;
  int version_ = 11;
  bool keepAlive_ = true;
  std::vector<Field> reqHeaders_;  // [0, reqCount_) in use; slots are reused
  std::size_t reqCount_ = 0;
  QueryParams query_;
  bool queryParsed_ = false;

  std::vector<Field> resHeaders_;  // [0, resCount_) sorted by name; slots are reused
  std::size_t resCount_ = 0;
  int status_ = 200;
  bool committed_ = false;
  bool sent_ = false;
  std::string body_;
  std::string head_;

  std::stop_token stopToken_;
  bool deferAllowed_ = false;
  Continuation continuation_;
};

}  // namespace webserver
