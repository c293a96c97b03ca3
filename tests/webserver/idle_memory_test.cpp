// What an idle kept-alive connection holds after its largest request: the
// heap that the server keeps for a connection does not depend on the size of
// the last request (header count, query parameter count).
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>
#include <sys/resource.h>

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "http_client.h"
#include "server_fixture.h"
#include "webserver/web_server.h"

namespace {

using testsupport::HttpClient;
using testsupport::httpRequest;
using webtest::RunningServer;
using namespace std::chrono_literals;

// Bytes the allocator has handed out and not had back, in every arena.
std::size_t heapInUse() {
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Resident set size of this process, in bytes.
std::size_t residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// A request as large as the server takes: a query of thousands of parameters
// and thousands of header fields, just under the 64 KiB header limit.
std::string maximalRequest() {
  std::string target = "/nothing?";
  for (int i = 0; i < 12000; ++i) target += "a&";
  std::string headers;
  for (int i = 0; i < 9000; ++i) headers += "x:\r\n";
  return httpRequest("GET", target, headers);
}

TEST(IdleMemory, ConnectionKeepsLittleAfterItsLargestRequest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
  const std::size_t count = 300;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 2 * count + 64) GTEST_SKIP() << "descriptor limit " << limit.rlim_cur;

  RunningServer server([](webserver::WebServer& s) {
    s.addRoute("GET", "/api/GetSAMID", [](webserver::RequestContext& c) -> webserver::HandlerResult {
      const std::array<json::Member, 1> body{json::Member{"code", c.queryValue("code")}};
      return c.replyJson(200, body).transform([](const logging::Error& e) {
        return webserver::HandlerError::other(e.text);
      });
    });
    s.setFilter(webserver::corsFilter({"*"}));
  });
  ASSERT_TRUE(server.listening());

  // Every connection with one small request behind it: the baseline.
  std::vector<HttpClient> clients;
  clients.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto c = HttpClient::connect("127.0.0.1", server.port(), 30s);
    ASSERT_TRUE(c) << c.error();
    auto r = c->roundTrip(httpRequest("GET", "/api/GetSAMID?code=1"));
    ASSERT_TRUE(r) << r.error();
    clients.push_back(std::move(*c));
  }
  const std::size_t before = heapInUse();
  const std::size_t rssBefore = residentBytes();

  const std::string big = maximalRequest();
  ASSERT_LT(big.size(), 64u * 1024);
  for (auto& c : clients) {
    auto r = c.roundTrip(big);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 404);
  }
  const std::size_t after = heapInUse();
  const std::size_t rssAfter = residentBytes();
  // The connections are idle now; each may keep a small fixed amount of heap
  // (before, 16,000 header slots and 30,000 query slots stayed: megabytes).
  const std::size_t heapPerConnection = after > before ? (after - before) / count : 0;
  EXPECT_LT(heapPerConnection, 32u * 1024) << "heap " << before << " -> " << after;
  // The process as a whole: what freeing left resident, the pages of the
  // serving threads' stacks, the allocator's per-thread caches.
  const std::size_t rssPerConnection = rssAfter > rssBefore ? (rssAfter - rssBefore) / count : 0;
  EXPECT_LT(rssPerConnection, 192u * 1024) << "resident " << rssBefore << " -> " << rssAfter;

  // They all still serve.
  for (auto& c : clients) {
    auto r = c.roundTrip(httpRequest("GET", "/api/GetSAMID?code=2"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "{\"code\":\"2\"}\n");
  }
}

}  // namespace
