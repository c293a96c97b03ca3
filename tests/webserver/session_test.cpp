// The connection session's waits and endings: each time-out counted from
// its own start and kept to its own limit, close() while handlers run off
// the loop, and a client that floods the wait of a running handler.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <vector>
#include <mutex>
#include <string>
#include <thread>

#include "http_client.h"
#include "server_fixture.h"
#include "webserver/web_server.h"

namespace {

using testsupport::HttpClient;
using testsupport::httpRequest;
using webtest::RunningServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sets the frame's test limits for the servers made while it lives.
class Limits {
 public:
  explicit Limits(const char* text) { ::setenv("CORVELLE_TEST_HTTP_LIMITS", text, 1); }
  ~Limits() { ::unsetenv("CORVELLE_TEST_HTTP_LIMITS"); }
};

std::chrono::milliseconds since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

int connectTo(std::uint16_t port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Whether the server has ended the connection, as far as the client can
// tell without reading: the end of the stream, a reset, or (once the end
// of the stream has been read) a send that fails.
bool endedByServer(int fd, bool probeWithSend) {
  pollfd p{fd, 0, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) return true;
  if (probeWithSend) return ::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
  return false;
}

// --- every wait keeps to its own limit ---

// The idle limit is the longest here, so a wait that is given the idle
// time-out instead of its own shows.
constexpr auto kIdle = 6000ms;
constexpr auto kLimit = 2000ms;  // request and write
constexpr auto kSlack = 900ms;

TEST(SessionTimeOuts, EachWaitClosesWithinItsOwnLimit) {
  const Limits limits("idle_ms=6000,request_ms=2000,write_ms=2000");
  RunningServer server([](webserver::WebServer& s) {
    s.addRoute(
        "GET", "/big",
        [](webserver::RequestContext& c) -> webserver::HandlerResult {
          const std::string big(2 * 1024 * 1024, 'x');
          const std::array<json::Member, 1> body{json::Member{"data", big}};
          (void)c.replyJson(200, body);
          return std::nullopt;
        },
        webserver::RunOn::eventLoop);
  });
  ASSERT_TRUE(server.listening());
  const std::uint16_t port = server.port();

  struct Case {
    const char* name;
    // Sends to fd until the server ends it; returns when it did, counted
    // from the start of the wait that must end.
    std::function<std::optional<std::chrono::milliseconds>(int fd)> run;
  };
  // Dribbles bytes, one every step, until the server ends the connection.
  auto dribble = [](int fd, std::string_view bytes, std::chrono::milliseconds step, Clock::time_point t0,
                    Clock::time_point until) -> std::optional<std::chrono::milliseconds> {
    std::size_t i = 0;
    while (Clock::now() < until) {
      if (endedByServer(fd, false)) return since(t0);
      if (i < bytes.size()) (void)::send(fd, bytes.data() + i++, 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(step);
    }
    return std::nullopt;
  };
  const std::string slowHeader = "GET /x HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(400, 'a') + "\r\n\r\n";
  const Case cases[] = {
      {"a request sent slowly",
       [&](int fd) {
         const auto t0 = Clock::now();
         return dribble(fd, slowHeader, 100ms, t0, t0 + kIdle + 2s);
       }},
      {"a slow body after a slow header",
       [&](int fd) {
         // The header takes 1.2 s; the body's time counts from the request's first byte.
         const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n";
         const auto t0 = Clock::now();
         for (std::size_t i = 0; i < head.size(); i += 4) {
           (void)::send(fd, head.data() + i, std::min<std::size_t>(4, head.size() - i), MSG_NOSIGNAL);
           std::this_thread::sleep_for(1200ms / (head.size() / 4 + 1));
         }
         return dribble(fd, std::string(100, 'b'), 100ms, t0, t0 + kIdle + 2s);
       }},
      {"the linger after Connection: close",
       [&](int fd) -> std::optional<std::chrono::milliseconds> {
         if (!sendAll(fd, "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")) return std::nullopt;
         char buf[4096];
         while (::recv(fd, buf, sizeof buf, 0) > 0) {
         }
         // The reply is in and the server stopped sending; it lingers for
         // a second reading what comes, then closes.
         const auto t0 = Clock::now();
         while (since(t0) < kIdle + 2s) {
           if (endedByServer(fd, true)) return since(t0);
           std::this_thread::sleep_for(50ms);
         }
         return std::nullopt;
       }},
      {"an unread reply",
       [&](int fd) -> std::optional<std::chrono::milliseconds> {
         if (!sendAll(fd, httpRequest("GET", "/big"))) return std::nullopt;
         // The reply's time counts from when it reaches the client (which
         // takes what its small receive buffer holds, and no more).
         pollfd p{fd, POLLIN, 0};
         if (::poll(&p, 1, static_cast<int>(kIdle.count())) <= 0) return std::nullopt;
         const auto t0 = Clock::now();
         while (since(t0) < kIdle + 2s) {
           if (endedByServer(fd, false)) return since(t0);
           std::this_thread::sleep_for(20ms);
         }
         return std::nullopt;
       }},
  };
  const std::chrono::milliseconds expected[] = {kLimit, kLimit, 1000ms, kLimit};

  std::vector<std::future<std::optional<std::chrono::milliseconds>>> results;
  for (const Case& tc : cases) {
    results.push_back(std::async(std::launch::async, [&tc, port] {
      const int fd = connectTo(port, 4096);
      if (fd < 0) return std::optional<std::chrono::milliseconds>{};
      auto r = tc.run(fd);
      ::close(fd);
      return r;
    }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto closedAfter = results[i].get();
    ASSERT_TRUE(closedAfter.has_value()) << "not closed before the idle time-out had passed";
    EXPECT_GE(*closedAfter, expected[i] - 300ms);
    EXPECT_LE(*closedAfter, expected[i] + kSlack);
  }
}

// --- every request is read from what has arrived ---

// On a keep-alive connection whose session already waits for its next
// request, what arrives in one segment must be read whole: the next
// request with the end of the stream, two requests, a body larger than one
// read. The idle limit is long, so a session that waits for more from the
// client instead shows as a missing reply or close.
TEST(SessionReads, WhatArrivesInOneSegmentIsReadWhole) {
  const Limits limits("idle_ms=30000");
  RunningServer server([](webserver::WebServer&) {});
  ASSERT_TRUE(server.listening());
  const std::string get = httpRequest("GET", "/a");
  const std::string post = "POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 300000\r\n\r\n" + std::string(300000, 'b');
  struct Case {
    const char* name;
    std::string bytes;
    bool fin;
    int replies;
  };
  const Case cases[] = {
      {"a request and the end of the stream", get, true, 1},
      {"two requests", get + get, false, 2},
      {"a request with a 300 KB body", post, false, 1},
      {"a request with a body, and the end of the stream", post, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = HttpClient::connect("127.0.0.1", server.port(), 3s);
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->roundTrip(get));  // the session now waits for the next request
    std::this_thread::sleep_for(20ms);
    const int on = 1;
    ::setsockopt(client->fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    ASSERT_TRUE(sendAll(client->fd(), c.bytes));
    if (c.fin) client->shutdownWrite();
    const int off = 0;
    ::setsockopt(client->fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    for (int i = 0; i < c.replies; ++i) {
      const auto r = client->readResponse();
      ASSERT_TRUE(r) << "reply " << i + 1 << ": " << r.error();
      EXPECT_EQ(r->status, 404);
    }
    if (c.fin) {
      const auto rest = client->readUntilClose();
      ASSERT_TRUE(rest) << "the connection was not closed: " << rest.error();
      EXPECT_EQ(*rest, "");
    }
  }
}

// --- handlers off the loop, close() and the client's going ---

// A route on the loop whose blocking part waits for ms milliseconds, or
// until its stop token stops when stoppable; it records how it ended.
struct Waits {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();  // for "gate": wait until opened
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  std::atomic<int> stopped{0};
};

void addWaitRoute(webserver::WebServer& s, const std::shared_ptr<Waits>& w) {
  s.addRoute(
      "GET", "/wait",
      [w](webserver::RequestContext& c) -> webserver::HandlerResult {
        const int ms = std::stoi("0" + c.queryValue("ms"));
        const bool stoppable = !c.hasQueryKey("unstoppable");
        const bool gated = c.hasQueryKey("gate");
        return c.continueOffLoop([w, ms, stoppable, gated](webserver::RequestContext& c) -> webserver::HandlerResult {
          ++w->started;
          if (gated) {
            w->gate.wait();
            ++w->ended;
            (void)c.replyJson(200, std::array<json::Member, 1>{json::Member{"gate", "open"}});
            return std::nullopt;
          }
          std::mutex mu;
          std::condition_variable_any cv;
          std::unique_lock lock(mu);
          if (stoppable) {
            (void)cv.wait_for(lock, c.stopToken(), std::chrono::milliseconds(ms), [] { return false; });
          } else {
            (void)cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return false; });
          }
          if (c.stopToken().stop_requested()) {
            ++w->stopped;
            ++w->ended;
            return std::nullopt;  // nobody to answer
          }
          (void)c.replyJson(200, std::array<json::Member, 1>{json::Member{"waited", std::to_string(ms)}});
          ++w->ended;
          return std::nullopt;
        });
      },
      webserver::RunOn::eventLoop);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// close() stops the token of every handler running off the loop: a card
// read under way must end with the server, or it holds the reader.
TEST(SessionOffLoop, CloseStopsEveryRunningHandler) {
  auto w = std::make_shared<Waits>();
  RunningServer server([&](webserver::WebServer& s) { addWaitRoute(s, w); });
  ASSERT_TRUE(server.listening());
  std::vector<HttpClient> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = HttpClient::connect("127.0.0.1", server.port());
    ASSERT_TRUE(c) << c.error();
    ASSERT_FALSE(c->send(httpRequest("GET", "/wait?ms=20000")));
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(eventually([&] { return w->started == 3; }, 5s));
  const auto t0 = Clock::now();
  ASSERT_EQ(server.closeAndWait(2s), std::optional<bool>(true));
  EXPECT_TRUE(eventually([&] { return w->ended == 3; }, 3s)) << "a handler ran on after close()";
  EXPECT_LT(since(t0), 3s);
  EXPECT_EQ(w->stopped, 3);
}

// A loop that stops while handlers off the loop come back: every connection
// is released and its socket closed. With one loop thread, so that the
// completions and the stop meet on the same queue: the handlers end
// together and close() follows at once.
TEST(SessionOffLoop, NoConnectionIsLeftWhenTheLoopStopsAmidCompletions) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // the server's threads inherit it
  const std::size_t before = webtest::openDescriptors();
  constexpr int kHandlers = 16;  // as many as run off the loop at once
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    auto w = std::make_shared<Waits>();
    std::vector<HttpClient> clients;
    {
      RunningServer server([&](webserver::WebServer& s) { addWaitRoute(s, w); });
      ASSERT_TRUE(server.listening());
      for (int i = 0; i < kHandlers; ++i) {
        auto c = HttpClient::connect("127.0.0.1", server.port());
        ASSERT_TRUE(c) << c.error();
        ASSERT_FALSE(c->send(httpRequest("GET", "/wait?gate")));
        clients.push_back(std::move(*c));
      }
      ASSERT_TRUE(eventually([&] { return w->started == kHandlers; }, 5s));
      w->open.set_value();
      std::this_thread::sleep_for(std::chrono::microseconds(round * 30));
      ASSERT_EQ(server.closeAndWait(2s), std::optional<bool>(true));
    }
    ASSERT_TRUE(eventually([&] { return w->ended == kHandlers; }, 5s));
    clients.clear();
    EXPECT_LE(webtest::settlesTo(webtest::openDescriptors, before, 3s), before) << "a connection was left open";
  }
  ::sched_setaffinity(0, sizeof saved, &saved);
}

// More than a request's header limit sent while a handler runs is no next
// request but abuse of the wait, which would hide the client's going: the
// handler is stopped and the connection closed without a reply.
TEST(SessionOffLoop, FloodWhileAHandlerRunsStopsIt) {
  auto w = std::make_shared<Waits>();
  RunningServer server([&](webserver::WebServer& s) { addWaitRoute(s, w); });
  ASSERT_TRUE(server.listening());
  auto c = HttpClient::connect("127.0.0.1", server.port());
  ASSERT_TRUE(c) << c.error();
  ASSERT_FALSE(c->send(httpRequest("GET", "/wait?ms=20000")));
  ASSERT_TRUE(eventually([&] { return w->started == 1; }, 5s));
  const auto t0 = Clock::now();
  (void)c->send(std::string(70 * 1024, 'j'));
  EXPECT_TRUE(eventually([&] { return w->ended == 1; }, 3s)) << "the handler ran on";
  EXPECT_EQ(w->stopped, 1);
  auto rest = c->readUntilClose();
  EXPECT_LT(since(t0), 3s);
  if (rest) {
    EXPECT_EQ(*rest, "");
  }
}

}  // namespace

// --- close() ---

namespace closing {

enum class Caller { otherThread, twice, handlerOnLoop };

void addRoutes(webserver::WebServer& s, const std::shared_ptr<Waits>& w) {
  addWaitRoute(s, w);
  s.addRoute(
      "GET", "/hello",
      [](webserver::RequestContext& c) -> webserver::HandlerResult {
        (void)c.replyJson(200, std::array<json::Member, 1>{json::Member{"hello", "there"}});
        return std::nullopt;
      },
      webserver::RunOn::eventLoop);
  s.addRoute(
      "GET", "/close",
      [&s](webserver::RequestContext& c) -> webserver::HandlerResult {
        s.close();
        (void)c.replyJson(200, std::array<json::Member, 1>{json::Member{"closing", "yes"}});
        return std::nullopt;
      },
      webserver::RunOn::eventLoop);
}

}  // namespace closing

// However close() is called (from another thread, twice, from a handler on
// a loop thread), start() returns, every connection on every loop thread
// ends, and the handler running off the loop sees its stop token fire.
TEST(SessionClose, EndsStartConnectionsAndHandlersWhereverCalled) {
  using closing::Caller;
  for (Caller caller : {Caller::otherThread, Caller::twice, Caller::handlerOnLoop}) {
    SCOPED_TRACE(static_cast<int>(caller));
    auto w = std::make_shared<Waits>();
    RunningServer server([&](webserver::WebServer& s) { closing::addRoutes(s, w); });
    ASSERT_TRUE(server.listening());
    // Connections are spread over the loop threads round robin: enough of
    // them for each thread to serve some.
    std::vector<HttpClient> idle;
    for (int i = 0; i < 9; ++i) {
      auto c = HttpClient::connect("127.0.0.1", server.port());
      ASSERT_TRUE(c) << c.error();
      auto r = c->roundTrip(httpRequest("GET", "/hello"));
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->status, 200);
      idle.push_back(std::move(*c));
    }
    auto waiting = HttpClient::connect("127.0.0.1", server.port());
    ASSERT_TRUE(waiting) << waiting.error();
    ASSERT_FALSE(waiting->send(httpRequest("GET", "/wait?ms=20000")));
    ASSERT_TRUE(eventually([&] { return w->started == 1; }, 5s));

    const auto t0 = Clock::now();
    if (caller == Caller::handlerOnLoop) {
      auto c = HttpClient::connect("127.0.0.1", server.port());
      ASSERT_TRUE(c) << c.error();
      auto r = c->roundTrip(httpRequest("GET", "/close"));
      ASSERT_TRUE(r) << r.error();  // its own reply still goes out
      EXPECT_EQ(r->body, "{\"closing\":\"yes\"}\n");
    } else {
      server.server().close();
      if (caller == Caller::twice) server.server().close();
    }
    EXPECT_EQ(server.waitForEnd(3s), std::optional<bool>(true));
    for (HttpClient& c : idle) {
      auto rest = c.readUntilClose();
      ASSERT_TRUE(rest) << rest.error();
      EXPECT_EQ(*rest, "");
    }
    EXPECT_TRUE(eventually([&] { return w->ended == 1; }, 3s)) << "the handler ran on after close()";
    EXPECT_EQ(w->stopped, 1);
    EXPECT_LT(since(t0), 3s);
    EXPECT_FALSE(HttpClient::connect("127.0.0.1", server.port(), 1s).has_value()) << "the listener is still open";
  }
}

// close() before start(), and close() racing start(): start() returns
// (false when close() came first, true when it was serving) and leaves no
// descriptor behind.
TEST(SessionClose, CloseBeforeOrRacingStart) {
  {
    webserver::WebServer s;
    s.close();
    EXPECT_FALSE(s.start("127.0.0.1:0"));
  }
  const std::size_t before = webtest::openDescriptors();
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Kept on the heap, so that a start() that never returns leaves its
    // thread nothing freed to touch (the test then fails, it does not crash).
    auto s = std::make_shared<webserver::WebServer>();
    auto result = std::make_shared<std::promise<bool>>();
    std::future<bool> done = result->get_future();
    std::thread t([s, result] { result->set_value(s->start("127.0.0.1:0")); });
    std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
    s->close();
    if (done.wait_for(3s) != std::future_status::ready) {
      t.detach();
      FAIL() << "start() did not return after close()";
    }
    t.join();
    (void)done.get();
  }
  EXPECT_LE(webtest::settlesTo(webtest::openDescriptors, before, 3s), before) << "a descriptor was left open";
}
