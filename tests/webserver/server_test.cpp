// The server frame over real sockets: routing, the cross-origin filter, the
// error answers, HTTP/1.x mechanics, faults, and opening the listener.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
// GCC 12 with AddressSanitizer reports std::regex internals as maybe used
// uninitialized (a false positive inside the library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <stdexcept>
#include <string>
#include <thread>

#include "fd_capture.h"
#include "http_client.h"
#include "loopback.h"
#include "server_fixture.h"
#include "webserver/web_server.h"

namespace {

using testsupport::FdCapture;
using testsupport::HttpClient;
using testsupport::HttpResponse;
using testsupport::httpRequest;
using webtest::RunningServer;
using namespace std::chrono_literals;

const std::string kNotFoundBody = "{\"message\":\"Not Found\"}\n";
const std::string kNotAllowedBody = "{\"message\":\"Method Not Allowed\"}\n";

// The server of most tests: the two routes of the service answering with the
// path and the client's address, a route that throws and one with a large
// reply, all inside corsFilter({"*"}).
class Server : public ::testing::Test {
 protected:
  static constexpr std::size_t kBigSize = 8 * 1024 * 1024;

  Server()
      : server_([this](webserver::WebServer& s) {
          auto echo = [this](webserver::RequestContext& c) -> webserver::HandlerResult {
            ++handled_;
            const std::array<json::Member, 2> body{json::Member{"path", c.path()},
                                                   json::Member{"remote", c.remoteAddress()}};
            if (auto err = c.replyJson(200, body)) return webserver::HandlerError::other(err->text);
            return std::nullopt;
          };
          s.addRoute("GET", "/api/ReadMsg", echo);
          s.addRoute("GET", "/api/GetSAMID", echo);
          s.addRoute("GET", "/throw", [](webserver::RequestContext&) -> webserver::HandlerResult {
            throw std::runtime_error("boom");
          });
          s.addRoute("GET", "/big", [this](webserver::RequestContext& c) -> webserver::HandlerResult {
            const std::string big(kBigSize, 'x');
            const std::array<json::Member, 1> body{json::Member{"data", big}};
            auto err = c.replyJson(200, body);
            bigWriteFailed_ = err.has_value();
            bigDone_ = true;
            return std::nullopt;
          });
          s.setFilter(webserver::corsFilter({"*"}));
        }) {}

  void SetUp() override { ASSERT_TRUE(server_.listening()); }

  // Throws when it cannot connect (GoogleTest reports it as the test's
  // failure) rather than making a client out of nothing.
  HttpClient connect(const char* host = "127.0.0.1") {
    auto c = HttpClient::connect(host, server_.port());
    if (!c) throw std::runtime_error("connect: " + c.error());
    return std::move(*c);
  }

  HttpResponse roundTrip(std::string_view request, bool head = false) {
    HttpClient c = connect();
    auto r = c.roundTrip(request, head);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(HttpResponse{});
  }

  // Declared before the server, which outlives its handlers' last use of them.
  std::atomic<int> handled_{0};
  std::atomic<bool> bigDone_{false};
  std::atomic<bool> bigWriteFailed_{false};
  RunningServer server_;
};

std::string withoutDate(const std::string& head) {
  return std::regex_replace(head, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: D\r\n");
}

TEST_F(Server, RoutesReachTheirHandlersWithCrossOriginHeaders) {
  for (const char* path : {"/api/ReadMsg", "/api/GetSAMID"}) {
    for (const char* origin : {"", "Origin: http://example.com\r\n", "Origin: null\r\n"}) {
      const HttpResponse r = roundTrip(httpRequest("GET", std::string(path) + "?a=1", origin));
      EXPECT_EQ(r.status, 200) << path;
      EXPECT_EQ(r.headerValues("Vary"), std::vector<std::string>{"Origin"});
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
      EXPECT_EQ(r.body.rfind(std::string("{\"path\":\"") + path + "\"", 0), 0u) << r.body;
    }
  }
  EXPECT_EQ(handled_, 6);
}

TEST_F(Server, PathsWithoutRouteAnswer404) {
  for (const char* target : {"/api/ReadMsg/", "/api/readmsg", "/api/Read%4Dsg", "/", "/nothing?callback=cb"}) {
    const HttpResponse r = roundTrip(httpRequest("GET", target));
    EXPECT_EQ(withoutDate(r.head),
              "HTTP/1.1 404 Not Found\r\n"
              "Access-Control-Allow-Origin: *\r\n"
              "Content-Type: application/json; charset=UTF-8\r\n"
              "Vary: Origin\r\n"
              "Date: D\r\n"
              "Content-Length: 24\r\n\r\n")
        << target;
    EXPECT_EQ(r.body, kNotFoundBody) << target;
  }
  EXPECT_EQ(handled_, 0);
}

TEST_F(Server, OtherMethodsOnARouteAnswer405) {
  for (const char* method : {"POST", "PUT", "DELETE", "get", "PATCH"}) {
    const HttpResponse r = roundTrip(httpRequest(method, "/api/ReadMsg?callback=cb", "Content-Length: 0\r\n"));
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.reason, "Method Not Allowed");
    EXPECT_EQ(r.body, kNotAllowedBody) << method;
    EXPECT_FALSE(r.hasHeader("Allow"));
    EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Headers"));
    EXPECT_EQ(r.header("Content-Type"), "application/json; charset=UTF-8");
  }
  EXPECT_EQ(handled_, 0);
}

TEST_F(Server, HeadGetsTheErrorStatusWithoutBody) {
  struct Case {
    const char* target;
    int status;
  };
  for (const Case& tc : {Case{"/api/GetSAMID", 405}, Case{"/nothing", 404}, Case{"/nothing?pretty", 404}}) {
    HttpClient c = connect();
    auto r = c.roundTrip(httpRequest("HEAD", tc.target), true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, tc.status);
    // The length that GET would send, or none at all; never a false 0.
    auto get = c.roundTrip(httpRequest(tc.status == 405 ? "POST" : "GET", tc.target));
    ASSERT_TRUE(get) << get.error();
    EXPECT_EQ(r->header("Content-Length"), std::to_string(get->body.size())) << tc.target;
    EXPECT_EQ(r->header("Content-Type"), get->header("Content-Type"));
    // Nothing else follows on the connection: the next response comes next.
    auto next = c.roundTrip(httpRequest("GET", "/nothing"));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->body, kNotFoundBody);
  }
  EXPECT_EQ(handled_, 0);
}

TEST_F(Server, OptionsIsAlwaysAPreflight) {
  struct Case {
    const char* target;
    const char* headers;
    const char* allowHeaders;  // nullptr: none expected
  };
  const Case cases[] = {
      {"/api/ReadMsg", "", nullptr},
      {"/nothing", "Origin: http://a.example\r\nAccess-Control-Request-Method: GET\r\n", nullptr},
      {"/api/GetSAMID", "Access-Control-Request-Headers: X-Requested-With, Content-Type\r\n",
       "X-Requested-With, Content-Type"},
      {"/api/ReadMsg", "Access-Control-Request-Headers:\r\n", nullptr},
      {"*", "", nullptr},
  };
  for (const Case& tc : cases) {
    const HttpResponse r = roundTrip(httpRequest("OPTIONS", tc.target, tc.headers));
    EXPECT_EQ(r.status, 204) << tc.target;
    EXPECT_EQ(r.headerValues("Vary"), (std::vector<std::string>{"Origin", "Access-Control-Request-Method",
                                                                "Access-Control-Request-Headers"}));
    EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
    EXPECT_EQ(r.hasHeader("Access-Control-Allow-Headers"), tc.allowHeaders != nullptr) << tc.target;
    if (tc.allowHeaders) {
      EXPECT_EQ(r.header("Access-Control-Allow-Headers"), tc.allowHeaders);
    }
    EXPECT_FALSE(r.hasHeader("Content-Length"));
    EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Credentials"));
    EXPECT_FALSE(r.hasHeader("Access-Control-Max-Age"));
    EXPECT_TRUE(r.body.empty());
  }
  EXPECT_EQ(handled_, 0);
}

TEST_F(Server, PrettyErrorBodyIsIndented) {
  for (const char* target : {"/nothing?pretty", "/nothing?pretty=0", "/nothing?a=1;pretty=false"}) {
    const HttpResponse r = roundTrip(httpRequest("GET", target));
    EXPECT_EQ(r.body, "{\n  \"message\": \"Not Found\"\n}\n") << target;
  }
  EXPECT_EQ(roundTrip(httpRequest("GET", "/nothing?Pretty")).body, kNotFoundBody);
}

TEST_F(Server, KeepAliveAndPipelinedRequests) {
  HttpClient c = connect();
  for (int i = 0; i < 3; ++i) {
    auto r = c.roundTrip(httpRequest("GET", "/api/ReadMsg"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->hasHeader("Connection"));
  }
  // Three requests in one write, answered in order.
  ASSERT_FALSE(c.send(httpRequest("GET", "/nothing") + httpRequest("GET", "/api/GetSAMID") +
                      httpRequest("OPTIONS", "/x")));
  for (int status : {404, 200, 204}) {
    auto r = c.readResponse();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, status);
  }
}

TEST_F(Server, ConnectionEndsAfterHttp10OrConnectionClose) {
  struct Case {
    const char* request;
    const char* version;
    const char* connectionHeader;
    bool closes;
  };
  const Case cases[] = {
      {"GET /nothing HTTP/1.0\r\n\r\n", "HTTP/1.0", "", true},
      {"GET /nothing HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0", "keep-alive", false},
      {"GET /nothing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "HTTP/1.1", "close", true},
      {"GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1", "", false},
  };
  for (const Case& tc : cases) {
    HttpClient c = connect();
    auto r = c.roundTrip(tc.request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->version, tc.version);
    EXPECT_EQ(r->header("Connection"), tc.connectionHeader) << tc.request;
    EXPECT_EQ(r->body, kNotFoundBody);
    if (tc.closes) {
      auto rest = c.readUntilClose();
      ASSERT_TRUE(rest) << rest.error();
      EXPECT_EQ(*rest, "");
    } else {
      auto again = c.roundTrip(tc.request);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->status, 404);
    }
  }
}

TEST_F(Server, ExpectContinueIsAnsweredBeforeTheBody) {
  HttpClient c = connect();
  ASSERT_FALSE(c.send(httpRequest("POST", "/api/ReadMsg", "Content-Length: 5\r\nExpect: 100-continue\r\n")));
  auto interim = c.readResponse();
  ASSERT_TRUE(interim) << interim.error();
  EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_FALSE(c.send("hello"));
  auto r = c.readResponse();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 405);
  auto next = c.roundTrip(httpRequest("GET", "/api/ReadMsg"));  // the body did not leak into the next request
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->status, 200);

  // A body over the limit is refused without asking for it.
  HttpClient big = connect();
  auto refused = big.roundTrip(httpRequest("POST", "/x", "Content-Length: 2000000\r\nExpect: 100-continue\r\n"));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 413);
}

TEST_F(Server, RequestsThatAreNotHttpAre400AndClose) {
  for (const char* raw : {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                          "GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "GET / HTTP/2.5\r\n\r\n",
                          "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"}) {
    HttpClient c = connect();
    auto r = c.roundTrip(raw);
    ASSERT_TRUE(r) << raw << ": " << r.error();
    EXPECT_EQ(r->status, 400) << raw;
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, "400 Bad Request");
    auto rest = c.readUntilClose();
    ASSERT_TRUE(rest) << rest.error();
  }
}

// A body whose length cannot be known (a Transfer-Encoding that does not end
// in chunked) must not be read as the next request: 400 and the connection
// ends, the request behind it is never answered.
TEST_F(Server, UnknownBodyLengthIs400AndNothingBehindItIsServed) {
  const std::string smuggled = httpRequest("GET", "/api/GetSAMID");
  for (const char* headers :
       {"Transfer-Encoding: gzip\r\n", "Transfer-Encoding: chunked, gzip\r\n", "Transfer-Encoding: xyz\r\n",
        "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n",
        "Transfer-Encoding: gzip\r\nContent-Length: 39\r\n", "Transfer-Encoding: chunked, chunked\r\n",
        "Transfer-Encoding: chunked, chunked\r\nContent-Length: 39\r\n"}) {
    HttpClient c = connect();
    auto r = c.roundTrip(httpRequest("GET", "/nothing", headers) + smuggled);
    ASSERT_TRUE(r) << headers << r.error();
    EXPECT_EQ(r->status, 400) << headers;
    EXPECT_EQ(r->header("Connection"), "close") << headers;
    auto rest = c.readUntilClose();
    ASSERT_TRUE(rest) << headers << rest.error();
    EXPECT_EQ(*rest, "") << headers;
  }
  // An HTTP/1.0 request has no transfer codings: its framing is faulty.
  HttpClient old = connect();
  auto r = old.roundTrip("GET /nothing HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(handled_, 0);

  // A chunked body after other codings is framed, and what follows it is the next request.
  HttpClient ok = connect();
  auto first = ok.roundTrip(httpRequest("POST", "/nothing", "Transfer-Encoding: gzip, chunked\r\n") +
                            "3\r\nabc\r\n0\r\n\r\n" + smuggled);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, 404);
  auto second = ok.readResponse();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(handled_, 1);
}

TEST_F(Server, HostHeaderAndEmptyLinesBeforeTheRequestLine) {
  struct Case {
    const char* raw;
    int status;
  };
  const Case cases[] = {
      {"GET /nothing HTTP/1.1\r\n\r\n", 400},                              // HTTP/1.1 without Host
      {"GET /nothing HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},        // two Host headers
      {"GET /nothing HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400},        // the same, any case
      {"GET /nothing HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /nothing HTTP/1.0\r\n\r\n", 404},                              // HTTP/1.0 needs none
      {"GET /nothing HTTP/1.1\r\nHost:\r\n\r\n", 404},                     // empty, but present
      {"\r\nGET /nothing HTTP/1.1\r\nHost: a\r\n\r\n", 404},               // empty lines are skipped
      {"\r\n\r\n\n\r\nGET /nothing HTTP/1.1\r\nHost: a\r\n\r\n", 404},
  };
  for (const Case& tc : cases) {
    HttpClient c = connect();
    auto r = c.roundTrip(tc.raw);
    ASSERT_TRUE(r) << tc.raw << r.error();
    EXPECT_EQ(r->status, tc.status) << tc.raw;
    if (tc.status == 400) {
      EXPECT_EQ(r->header("Connection"), "close") << tc.raw;
    }
  }

  // Between requests of one connection too, sent in pieces; the line end may be split.
  HttpClient c = connect();
  ASSERT_TRUE(c.roundTrip(httpRequest("GET", "/nothing")));
  ASSERT_FALSE(c.send("\r"));
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(c.send("\n\r\n"));
  std::this_thread::sleep_for(50ms);
  auto r = c.roundTrip(httpRequest("GET", "/api/GetSAMID"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);

  // Nothing but empty lines, without end, is not a request.
  HttpClient flood = connect();
  std::string lines;
  for (int i = 0; i < 40000; ++i) lines += "\r\n";
  (void)flood.send(lines);
  auto refused = flood.readResponse();
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 400);
}

TEST_F(Server, OversizedHeaderIs431AndOversizedBodyIs413) {
  // Headers up to 64 KiB and a body of exactly 1 MiB are read; beyond them
  // the request is refused (and after 431 the connection ends).
  struct Case {
    const char* what;
    std::string request;
    int status;
    bool closes;
  };
  const Case cases[] = {
      {"60 KiB of headers", httpRequest("GET", "/nothing", "X-Fill: " + std::string(60 * 1024, 'a') + "\r\n"), 404,
       false},
      {"65 KiB of headers", httpRequest("GET", "/nothing", "X-Fill: " + std::string(65 * 1024, 'a') + "\r\n"), 431,
       true},
      {"a body of 1 MiB",
       httpRequest("POST", "/nothing", "Content-Length: 1048576\r\n") + std::string(1024 * 1024, 'b'), 404, false},
      {"a body of 1 MiB and a byte", httpRequest("POST", "/nothing", "Content-Length: 1048577\r\n"), 413, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    HttpClient c = connect();
    auto r = c.roundTrip(tc.request);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, tc.status);
    if (tc.closes) {
      EXPECT_TRUE(c.readUntilClose().has_value());
    }
  }

  // The same for a chunked body.
  HttpClient chunked = connect();
  ASSERT_FALSE(chunked.send(httpRequest("POST", "/nothing", "Transfer-Encoding: chunked\r\n")));
  const std::string chunk = "80000\r\n" + std::string(0x80000, 'c') + "\r\n";
  for (int i = 0; i < 3; ++i) {
    if (chunked.send(chunk)) break;  // the server may close before taking everything
  }
  auto tooBig = chunked.readResponse();
  ASSERT_TRUE(tooBig) << tooBig.error();
  EXPECT_EQ(tooBig->status, 413);
}

TEST_F(Server, HandlerFaultClosesOnlyItsConnection) {
  FdCapture out;
  HttpClient other = connect();
  HttpClient faulty = connect();
  auto reply = faulty.roundTrip(httpRequest("GET", "/throw"));
  EXPECT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "status line: connection closed");

  const std::string text = out.text();
  const std::regex line("http: handler fault serving 127\\.0\\.0\\.1:[0-9]+: boom\n");
  EXPECT_TRUE(std::regex_search(text, line)) << text;
  // The stack trace of the serving thread follows the line.
  const std::size_t at = text.find("boom\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(text.find("runHandlerOffLoop", at), std::string::npos) << text;

  auto r = other.roundTrip(httpRequest("GET", "/api/ReadMsg"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(roundTrip(httpRequest("GET", "/api/GetSAMID")).status, 200);
}

TEST_F(Server, ClientLeavingDuringALargeReply) {
  {
    HttpClient c = connect();
    const int small = 4096;
    ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_FALSE(c.send(httpRequest("GET", "/big")));
    char some[1024];
    ASSERT_GT(::recv(c.fd(), some, sizeof some, 0), 0);
    const linger reset{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }  // closed with a reset in the middle of the reply
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!bigDone_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(bigDone_);
  EXPECT_TRUE(bigWriteFailed_);  // the handler got the write error
  EXPECT_EQ(roundTrip(httpRequest("GET", "/api/ReadMsg")).status, 200);

  // A client that reads it all gets it all.
  const HttpResponse whole = roundTrip(httpRequest("GET", "/big"));
  EXPECT_EQ(whole.body.size(), kBigSize + std::string("{\"data\":\"\"}\n").size());
}

TEST_F(Server, ReachableOverIpv4AndIpv6) {
  struct Case {
    const char* host;
    const char* remotePrefix;
  };
  for (const Case& tc : {Case{"127.0.0.1", "127.0.0.1:"}, Case{"::1", "[::1]:"}}) {
    if (std::string_view(tc.host) == "::1" && !testsupport::hostHasIpv6Loopback()) continue;  // no IPv6 here
    HttpClient c = connect(tc.host);
    auto r = c.roundTrip(httpRequest("GET", "/api/ReadMsg"));
    ASSERT_TRUE(r) << tc.host << ": " << r.error();
    const std::string expected = std::string("\"remote\":\"") + tc.remotePrefix;
    EXPECT_NE(r->body.find(expected), std::string::npos) << r->body;
  }
}

TEST_F(Server, CloseEndsStartAndOpenConnections) {
  HttpClient idle = connect();
  auto r = idle.roundTrip(httpRequest("GET", "/api/ReadMsg"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(server_.closeAndWait(), std::optional<bool>(true));
  auto rest = idle.readUntilClose();
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(*rest, "");
  EXPECT_FALSE(HttpClient::connect("127.0.0.1", server_.port()).has_value());
  EXPECT_FALSE(server_.server().start("0.0.0.0:0"));  // a closed server stays closed
}

TEST_F(Server, EverySocketIsCloseOnExec) {
  HttpClient c = connect();
  auto r = c.roundTrip(httpRequest("GET", "/api/ReadMsg"));  // the server's side is open now
  ASSERT_TRUE(r) << r.error();
  int sockets = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[64] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    if (::readlink(link, target, sizeof target - 1) <= 0) continue;
    if (std::string_view(target).rfind("socket:", 0) != 0) continue;
    ++sockets;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_GE(sockets, 3);  // the listener, the client and the accepted connection
}

// --- work off the event loop and the client's going ---

// A route on the loop that hands its blocking part off: the part runs on
// another thread, the loop serves other connections meanwhile, and the
// request's stop token stops when (and only when) the client goes.
class OffLoop : public ::testing::Test {
 protected:
  OffLoop()
      : server_([this](webserver::WebServer& s) {
          s.addRoute(
              "GET", "/wait",
              [this](webserver::RequestContext& c) -> webserver::HandlerResult {
                loopThread_ = std::this_thread::get_id();
                const int ms = std::stoi("0" + c.queryValue("ms"));
                return c.continueOffLoop([this, ms](webserver::RequestContext& c) -> webserver::HandlerResult {
                  workThread_ = std::this_thread::get_id();
                  std::mutex mu;
                  std::condition_variable_any cv;
                  std::unique_lock lock(mu);
                  // Waits for the time, or until the client goes.
                  (void)cv.wait_for(lock, c.stopToken(), std::chrono::milliseconds(ms), [] { return false; });
                  const bool gone = c.stopToken().stop_requested();
                  stops_ += gone ? 1 : 0;
                  ended_ = true;
                  if (gone) return std::nullopt;  // nobody to answer
                  const std::string waited = std::to_string(ms);
                  const std::array<json::Member, 1> body{json::Member{"waited", waited}};
                  (void)c.replyJson(200, body);
                  return std::nullopt;
                });
              },
              webserver::RunOn::eventLoop);
          s.addRoute(
              "GET", "/fails",
              [](webserver::RequestContext& c) -> webserver::HandlerResult {
                return c.continueOffLoop([](webserver::RequestContext&) -> webserver::HandlerResult {
                  return webserver::HandlerError::statusError(404, "Not Found");
                });
              },
              webserver::RunOn::eventLoop);
          s.setFilter(webserver::corsFilter({"*"}));
        }) {}

  void SetUp() override { ASSERT_TRUE(server_.listening()); }

  HttpClient connect() {
    auto c = HttpClient::connect("127.0.0.1", server_.port());
    if (!c) throw std::runtime_error("connect: " + c.error());  // as Server::connect
    return std::move(*c);
  }

  std::thread::id loopThread_;
  std::thread::id workThread_;
  std::atomic<int> stops_{0};
  std::atomic<bool> ended_{false};
  RunningServer server_;
};

TEST_F(OffLoop, BlockingPartRunsElsewhereWhileTheLoopServes) {
  HttpClient slow = connect();
  ASSERT_FALSE(slow.send(httpRequest("GET", "/wait?ms=1500")));
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    HttpClient other = connect();
    auto r = other.roundTrip(httpRequest("OPTIONS", "/wait"));
    ASSERT_TRUE(r) << r.error();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the loop waited for the handler";
  auto r = slow.readResponse();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "{\"waited\":\"1500\"}\n");
  EXPECT_NE(loopThread_, workThread_);
  EXPECT_EQ(stops_, 0);

  // The deferred part's error goes to the error reply as a handler's would.
  HttpClient c = connect();
  auto notFound = c.roundTrip(httpRequest("GET", "/fails"));
  ASSERT_TRUE(notFound) << notFound.error();
  EXPECT_EQ(notFound->status, 404);
  EXPECT_EQ(notFound->body, kNotFoundBody);
}

TEST_F(OffLoop, StopTokenStopsWhenTheClientGoesAndOnlyThen) {
  struct Case {
    const char* name;
    bool reset;
  };
  for (const Case& tc : {Case{"close", false}, Case{"reset", true}}) {
    SCOPED_TRACE(tc.name);
    ended_ = false;
    const int before = stops_;
    {
      HttpClient c = connect();
      ASSERT_FALSE(c.send(httpRequest("GET", "/wait?ms=20000")));
      std::this_thread::sleep_for(100ms);
      if (tc.reset) {
        const linger rst{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &rst, sizeof rst);
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended_) << "the handler was not told";
    EXPECT_EQ(stops_, before + 1);
  }
  // A pipelined next request, even a large one, is not a client that went.
  HttpClient c = connect();
  const std::string filler = "X-Fill: " + std::string(40000, 'f') + "\r\n";
  ASSERT_FALSE(c.send(httpRequest("GET", "/wait?ms=300") + httpRequest("GET", "/nothing", filler) +
                      httpRequest("GET", "/wait?ms=1")));
  for (const char* body : {"{\"waited\":\"300\"}\n", "{\"message\":\"Not Found\"}\n", "{\"waited\":\"1\"}\n"}) {
    auto r = c.readResponse();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, body);
  }
  EXPECT_EQ(stops_, 2);
}

// close() while a handler runs off the loop: start() returns at once, the
// client's connection ends, and the handler's late end harms nothing.
TEST_F(OffLoop, CloseWhileAHandlerRunsOffTheLoop) {
  HttpClient c = connect();
  ASSERT_FALSE(c.send(httpRequest("GET", "/wait?ms=800")));
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server_.closeAndWait(2s), std::optional<bool>(true));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  auto rest = c.readUntilClose();
  ASSERT_TRUE(rest) << rest.error();
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(ended_);
}

// --- opening the listener ---

TEST(Listen, StartLineNamesTheDualStackWildcard) {
  FdCapture out;
  RunningServer s(nullptr);
  ASSERT_TRUE(s.listening());
  EXPECT_EQ(out.text(), "⇨ http server started on [::]:" + std::to_string(s.port()) + "\n");
}

TEST(Listen, StartLineIsGreenOnATerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  ::dup2(slave, STDOUT_FILENO);
  std::uint16_t port = 0;
  {
    RunningServer s(nullptr);
    port = s.port();
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(slave);
  char text[256] = {};
  const ssize_t n = ::read(master, text, sizeof text - 1);
  ::close(master);
  ASSERT_GT(n, 0);
  // The terminal turns "\n" into "\r\n".
  EXPECT_EQ(std::string(text, static_cast<std::size_t>(n)),
            "⇨ http server started on \x1b[32m[::]:" + std::to_string(port) + "\x1b[0m\r\n");
}

TEST(Listen, PortInUseFailsWithoutStartLine) {
  RunningServer first(nullptr);
  ASSERT_TRUE(first.listening());
  FdCapture out;
  webserver::WebServer second;
  EXPECT_FALSE(second.start("0.0.0.0:" + std::to_string(first.port())));
  EXPECT_EQ(out.text(), "");
}

TEST(Listen, UnusablePortTextsFail) {
  FdCapture out;
  for (const char* address : {"0.0.0.0:1:2", "0.0.0.0:no-such-service-here", "0.0.0.0:65536", "0.0.0.0:",
                              "0.0.0.0:-1", "0.0.0.0: 80", "0.0.0.0:+80", "0.0.0.0:99999999999999999999"}) {
    webserver::WebServer s;
    EXPECT_FALSE(s.start(address)) << address;
  }
  EXPECT_EQ(out.text(), "");
}

TEST(Listen, ServiceNameFromTheSystemTable) {
  std::ifstream services("/etc/services");
  std::string content((std::istreambuf_iterator<char>(services)), std::istreambuf_iterator<char>());
  if (!std::regex_search(content, std::regex("(^|\n)http-alt\\s+8080/tcp"))) {
    GTEST_SKIP() << "/etc/services has no http-alt 8080/tcp";
  }
  {
    const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(8080);
    const bool free = ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(probe);
    if (!free) GTEST_SKIP() << "port 8080 is in use";
  }
  RunningServer s(nullptr, "0.0.0.0:http-alt");
  ASSERT_TRUE(s.listening());
  EXPECT_EQ(s.port(), 8080);
  auto c = HttpClient::connect("127.0.0.1", 8080);
  ASSERT_TRUE(c) << c.error();
  auto r = c->roundTrip(httpRequest("GET", "/"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
}

// Out of descriptors: the accept error line with a growing delay, at most
// one a second with the count of the failures in between, and serving goes
// on once descriptors are free again.
TEST(Listen, AcceptRetriesWhileOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtimes open descriptors of their own (UBSan's vptr check
  // probes memory through a pipe), which this test takes away.
  GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
  RunningServer s([](webserver::WebServer& w) { w.setFilter(webserver::corsFilter({"*"})); });
  ASSERT_TRUE(s.listening());
  FdCapture out;

  // Room for the client's socket and nothing more.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto client = HttpClient::connect("127.0.0.1", s.port());  // waits in the backlog
  if (!client) ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(client) << client.error();
  ASSERT_FALSE(client->send(httpRequest("GET", "/x")));
  const bool sawFirst = out.waitFor("retrying in 5ms\n", 3s);
  const auto first = std::chrono::steady_clock::now();
  const bool sawSecond = sawFirst && out.waitFor(" since the last line)\n", 3s);
  const auto second = std::chrono::steady_clock::now();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(sawSecond) << out.text();

  // Dozens of failures in that second (5 ms doubling up to 1 s), two lines.
  const std::regex lines(
      "http: Accept error: Too many open files; retrying in 5ms\n"
      "http: Accept error: Too many open files; retrying in [0-9]+m?s \\(([0-9]+) times since the last line\\)\n");
  std::smatch m;
  const std::string text = out.text();
  ASSERT_TRUE(std::regex_search(text, m, lines)) << text;
  EXPECT_EQ(m.position(0), 0) << text;
  EXPECT_GE(std::stoi(m[1]), 5) << text;
  EXPECT_GE(second - first, 900ms);
  auto r = client->readResponse();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
}

}  // namespace
