// Many connections at once and many requests on kept-alive connections;
// connections cost no thread, and afterwards the server holds what it held
// before the clients came, and nothing once it is closed.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "loopback.h"
#include "server_fixture.h"
#include "webserver/web_server.h"

namespace {

using testsupport::HttpClient;
using testsupport::httpRequest;
using webtest::RunningServer;
using namespace std::chrono_literals;

void setUpServer(webserver::WebServer& s) {
  s.addRoute("GET", "/api/ReadMsg", [](webserver::RequestContext& c) -> webserver::HandlerResult {
    const std::string n = c.queryValue("n");
    const std::array<json::Member, 1> body{json::Member{"n", n}};
    (void)c.replyJson(200, body);
    return std::nullopt;
  });
  s.setFilter(webserver::corsFilter({"*"}));
}

// Threads that a runtime starts with the first thread of the process (the
// ThreadSanitizer's helper) belong to the baseline.
void startRuntimeThreads() { std::thread([] {}).join(); }

// Half the clients come over IPv6 where the host has its loopback.
const char* secondLoopback() { return testsupport::hostHasIpv6Loopback() ? "::1" : "127.0.0.1"; }

void raiseDescriptorLimit() {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
}

// Thread counts settle to at most what they were: a thread that had just
// ended when the count was taken (under qemu its task lingers for a while)
// may be gone later; more than before is a thread the server kept.
TEST(Load, ThousandsOfSimultaneousConnections) {
  raiseDescriptorLimit();
  const std::size_t count = webtest::kSanitized ? 200 : 2000;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * count + 64) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;

  const char* const second = secondLoopback();
  startRuntimeThreads();
  const std::size_t baseFds = webtest::openDescriptors();
  const std::size_t baseThreads = webtest::liveThreads();
  {
    RunningServer server(setUpServer);
    ASSERT_TRUE(server.listening());
    const std::size_t serverFds = webtest::openDescriptors();
    const std::size_t serverThreads = webtest::liveThreads();
    std::vector<HttpClient> clients;
    clients.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto c = HttpClient::connect(i % 2 ? second : "127.0.0.1", server.port(), 30s);
      ASSERT_TRUE(c) << i << ": " << c.error();
      clients.push_back(std::move(*c));
    }
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_FALSE(clients[i].send(httpRequest("GET", "/api/ReadMsg?n=" + std::to_string(i))));
    }
    for (std::size_t i = 0; i < count; ++i) {
      auto r = clients[i].readResponse();
      ASSERT_TRUE(r) << i << ": " << r.error();
      ASSERT_EQ(r->body, "{\"n\":\"" + std::to_string(i) + "\"}\n");
    }
    // All of them open at once on a few threads: the event loop's and those
    // that handlers ran on.
    EXPECT_LT(webtest::liveThreads(), baseThreads + 32);
    EXPECT_GE(webtest::openDescriptors(), serverFds + 2 * count);
    clients.clear();
    // The event loop and the listener remain; the handlers' threads end.
    EXPECT_LE(webtest::settlesTo(webtest::liveThreads, serverThreads), serverThreads);
    EXPECT_EQ(webtest::settlesTo(webtest::openDescriptors, serverFds), serverFds);
  }
  EXPECT_LE(webtest::settlesTo(webtest::liveThreads, baseThreads), baseThreads);
  EXPECT_EQ(webtest::settlesTo(webtest::openDescriptors, baseFds), baseFds);
}

TEST(Load, ManyRequestsOnKeptAliveConnections) {
  const int total = webtest::kSanitized ? 4000 : 100000;
  const int connections = 8;
  const char* const second = secondLoopback();
  startRuntimeThreads();
  const std::size_t baseFds = webtest::openDescriptors();
  const std::size_t baseThreads = webtest::liveThreads();
  {
    RunningServer server(setUpServer);
    ASSERT_TRUE(server.listening());
    const std::size_t serverFds = webtest::openDescriptors();
    const std::size_t serverThreads = webtest::liveThreads();
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < connections; ++w) {
      workers.emplace_back([&, w] {
        auto c = HttpClient::connect(w % 2 ? second : "127.0.0.1", server.port());
        if (!c) {
          ++failures;
          return;
        }
        const std::string ok = httpRequest("GET", "/api/ReadMsg?n=" + std::to_string(w));
        const std::string okBody = "{\"n\":\"" + std::to_string(w) + "\"}\n";
        const std::string missing = httpRequest("GET", "/nothing?pretty");
        const std::string preflight = httpRequest("OPTIONS", "/api/ReadMsg");
        for (int i = w; i < total; i += connections) {
          const int kind = i % 3;
          auto r = c->roundTrip(kind == 0 ? ok : kind == 1 ? missing : preflight);
          const int expected = kind == 0 ? 200 : kind == 1 ? 404 : 204;
          if (!r || r->status != expected || (kind == 0 && r->body != okBody)) {
            ++failures;
            return;
          }
          ++done;
        }
      });
    }
    for (auto& t : workers) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(done, total);
    EXPECT_LE(webtest::settlesTo(webtest::liveThreads, serverThreads), serverThreads);
    EXPECT_EQ(webtest::settlesTo(webtest::openDescriptors, serverFds), serverFds);
  }
  EXPECT_LE(webtest::settlesTo(webtest::liveThreads, baseThreads), baseThreads);
  EXPECT_EQ(webtest::settlesTo(webtest::openDescriptors, baseFds), baseFds);
}

}  // namespace
