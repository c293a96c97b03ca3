// The cross-origin filter on a fake sink, as the frame runs it (the filter
// around the handler, an error result answered by sendErrorReply): the open
// default byte for byte, and the restricted mode's verdicts, headers, 403
// answer and Warn line. Origin normalisation on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "child_process.h"
#include "fd_capture.h"
#include "logging/log.h"
#include "webserver/cors_filter.h"
#include "recording_sink.h"
#include "webserver/error_reply.h"
#include "webserver/origin.h"
#include "webserver/request_context.h"

namespace {

using testsupport::FdCapture;
using webserver::RequestContext;

struct Outcome {
  bool handled = false;
  std::string wire;  // status line and headers without Date, then the body

  // The values of one response header, in order.
  std::vector<std::string> header(std::string_view name) const {
    std::vector<std::string> out;
    const std::string prefix = "\r\n" + std::string(name) + ": ";
    for (std::size_t at = wire.find(prefix); at != std::string::npos; at = wire.find(prefix, at + 1)) {
      const std::size_t start = at + prefix.size();
      out.push_back(wire.substr(start, wire.find("\r\n", start) - start));
    }
    return out;
  }
  int status() const { return std::stoi(wire.substr(9, 3)); }
  std::string body() const { return wire.substr(wire.find("\r\n\r\n") + 4); }
};

// One request through the filter; headers are whole lines "Name: value".
Outcome run(const webserver::Filter& filter, std::string_view method, const std::vector<std::string>& headers,
            std::string_view target = "/api/ReadMsg") {
  testsupport::RecordingSink sink;
  RequestContext c(sink);
  c.beginRequest(method, target);
  c.setRemoteAddress("192.0.2.7:5000");
  for (const std::string& h : headers) {
    const std::size_t colon = h.find(':');
    c.addRequestHeader(h.substr(0, colon), h.substr(colon + 2));
  }
  Outcome o;
  const webserver::Handler handler = [&o](RequestContext& ctx) -> webserver::HandlerResult {
    o.handled = true;
    const std::array<json::Member, 1> body{json::Member{"ok", "1"}};
    (void)ctx.replyJson(200, body);
    return std::nullopt;
  };
  if (auto err = filter(c, handler)) webserver::sendErrorReply(*err, c);
  (void)c.finish();
  std::string& w = sink.bytes;
  const std::size_t date = w.find("\r\nDate: ");
  if (date != std::string::npos) w.erase(date, w.find("\r\n", date + 2) - date);
  o.wire = w;
  return o;
}

TEST(CorsOpen, AnyOriginAsBefore) {
  const auto filter = webserver::corsFilter({"*"});
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, {"Origin: https://evil.example", "Sec-Fetch-Site: cross-site"},
        {"Sec-Fetch-Site: cross-site"}, {"Origin: null"}}) {
    const Outcome o = run(filter, "GET", headers);
    EXPECT_TRUE(o.handled);
    EXPECT_EQ(o.wire,
              "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: application/json; "
              "charset=UTF-8\r\nVary: Origin\r\nContent-Length: 11\r\n\r\n{\"ok\":\"1\"}\n");
  }
  const Outcome pre = run(filter, "OPTIONS", {"Origin: https://evil.example", "Access-Control-Request-Headers: X-A"});
  EXPECT_EQ(pre.wire,
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Headers: X-A\r\nAccess-Control-Allow-Methods: "
            "GET,HEAD,PUT,PATCH,POST,DELETE\r\nAccess-Control-Allow-Origin: *\r\nVary: Origin\r\nVary: "
            "Access-Control-Request-Method\r\nVary: Access-Control-Request-Headers\r\n\r\n");
}

TEST(CorsRestricted, WhoIsServed) {
  const auto filter = webserver::corsFilter({"https://hotel.example", "http://localhost:8080", "null"});
  struct Case {
    std::vector<std::string> headers;
    bool served;
    const char* allowOrigin;  // nullptr: no Access-Control-Allow-Origin
  };
  const Case cases[] = {
      // Listed origins, as a browser sends them, get themselves back.
      {{"Origin: https://hotel.example", "Sec-Fetch-Site: cross-site"}, true, "https://hotel.example"},
      {{"Origin: http://localhost:8080"}, true, "http://localhost:8080"},
      {{"Origin: null", "Sec-Fetch-Site: cross-site"}, true, "null"},
      // Another origin, port or scheme, also with a listed Referer.
      {{"Origin: https://evil.example"}, false, nullptr},
      {{"Origin: http://localhost:8081", "Sec-Fetch-Site: same-site"}, false, nullptr},
      {{"Origin: http://hotel.example"}, false, nullptr},
      {{"Origin: https://evil.example", "Referer: https://hotel.example/desk"}, false, nullptr},
      {{"Origin: https://hotel.example.evil.example"}, false, nullptr},
      // A script of another site: its Referer decides.
      {{"Sec-Fetch-Site: cross-site", "Referer: https://hotel.example/checkin?x=1"}, true, nullptr},
      {{"Sec-Fetch-Site: same-site", "Referer: http://localhost:8080/"}, true, nullptr},
      {{"Sec-Fetch-Site: cross-site", "Referer: https://evil.example/"}, false, nullptr},
      {{"Sec-Fetch-Site: cross-site"}, false, nullptr},  // referrerpolicy="no-referrer"
      {{"Sec-Fetch-Site: Cross-Site", "Referer: file:///C:/page.html"}, false, nullptr},
      // No browser context across origins: curl, a typed address, the same origin.
      {{}, true, nullptr},
      {{"Sec-Fetch-Site: none"}, true, nullptr},
      {{"Sec-Fetch-Site: same-origin", "Referer: https://evil.example/"}, true, nullptr},
  };
  for (const Case& tc : cases) {
    std::string trace;
    for (const auto& h : tc.headers) trace += h + "; ";
    SCOPED_TRACE(trace);
    for (const char* method : {"GET", "OPTIONS"}) {
      const Outcome o = run(filter, method, tc.headers);
      const bool preflight = std::string_view(method) == "OPTIONS";
      EXPECT_EQ(o.handled, tc.served && !preflight) << method;
      if (!tc.served) {
        EXPECT_EQ(o.status(), 403);
        EXPECT_EQ(o.body(), "{\"message\":\"Forbidden\"}\n");
        EXPECT_EQ(o.wire.find("Access-Control-"), std::string::npos) << o.wire;
        EXPECT_EQ(o.header("Vary"), std::vector<std::string>{"Origin"});
        continue;
      }
      EXPECT_EQ(o.status(), preflight ? 204 : 200) << method;
      const auto allow = o.header("Access-Control-Allow-Origin");
      EXPECT_EQ(allow, tc.allowOrigin ? std::vector<std::string>{tc.allowOrigin} : std::vector<std::string>{})
          << method;
      EXPECT_EQ(o.header("Vary").front(), "Origin");
      if (preflight) {
        EXPECT_EQ(o.header("Access-Control-Allow-Methods").size(), 1u);
      }
    }
  }
}

std::vector<std::string> warnLines(const std::string& out) {
  std::vector<std::string> lines;
  for (const auto& line : testsupport::splitLines(out)) {
    if (auto l = testsupport::parseLogLine(line)) lines.push_back(l->level + " " + l->message);
  }
  return lines;
}

TEST(CorsRestricted, RefusalIsOneWarnLineNamingTheOrigin) {
  const std::string longPath = "/api/ReadMsg" + std::string(300, 'x');
  struct Case {
    const char* method;
    std::vector<std::string> headers;
    std::string target;
    std::string line;
  };
  const Case cases[] = {
      {"GET", {"Origin: https://evil.example"}, "/api/ReadMsg",
       "Warn 拒绝跨源请求：来源 https://evil.example 未被允许（GET /api/ReadMsg，客户端 192.0.2.7:5000）"},
      {"GET", {"Sec-Fetch-Site: cross-site", "Referer: https://other.example/p"}, "/api/GetSAMID",
       "Warn 拒绝跨源请求：来源 https://other.example 未被允许（GET /api/GetSAMID，客户端 192.0.2.7:5000）"},
      {"OPTIONS", {"Sec-Fetch-Site: same-site"}, longPath,
       "Warn 拒绝跨源请求：来源 (无) 未被允许（OPTIONS " + longPath.substr(0, 200) + "...，客户端 192.0.2.7:5000）"},
      // What the client sent is escaped: a bidi override, an invalid byte
      // and a line feed cannot reorder the line or forge another.
      {"GET", {"Origin: https://a\u202e.example\xff\n[Error] fake line"}, "/api/\x01\\x",
       "Warn 拒绝跨源请求：来源 https://a\\u202e.example\\xff\\n[Error] fake line 未被允许（GET /api/\\x01\\\\x，"
       "客户端 192.0.2.7:5000）"},
  };
  for (const Case& tc : cases) {
    const auto filter = webserver::corsFilter({"https://hotel.example"});  // a throttle of its own
    logging::flushLog();  // lines of earlier tests are out before the capture
    FdCapture cap;
    (void)run(filter, tc.method, tc.headers, tc.target);
    (void)run(filter, "GET", {"Origin: https://hotel.example"});  // served: no line
    logging::flushLog();
    EXPECT_EQ(warnLines(cap.finish()), std::vector<std::string>{tc.line});
  }
}

// A flood of refusals gives a burst of five lines, then one a second, the
// next one carrying the count of those held back.
TEST(CorsRestricted, RefusalLinesAreThrottled) {
  const auto filter = webserver::corsFilter({"https://hotel.example"});
  logging::flushLog();
  FdCapture cap;
  for (int i = 0; i < 50; ++i) EXPECT_EQ(run(filter, "GET", {"Origin: https://evil.example"}).status(), 403);
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  (void)run(filter, "GET", {"Origin: https://late.example"});
  logging::flushLog();
  const std::string first = "Warn 拒绝跨源请求：来源 https://evil.example 未被允许（GET /api/ReadMsg，客户端 192.0.2.7:5000）";
  EXPECT_EQ(warnLines(cap.finish()),
            (std::vector<std::string>{first, first, first, first, first,
                                      "Warn 拒绝跨源请求：来源 https://late.example 未被允许（GET /api/ReadMsg，"
                                      "客户端 192.0.2.7:5000），上一条之后另有 45 次未记录"}));
}

TEST(CorsRestricted, HostMustNameThisMachine) {
  // Restricted, one extra name listed, the machine called desk-7.
  const auto filter = webserver::corsFilter({"https://hotel.example"}, {"Kiosk.Example"}, "desk-7");
  struct Case {
    std::vector<std::string> headers;
    bool served;
  };
  const Case cases[] = {
      // DNS rebinding: the attacker's page, its name now pointing here, asks
      // same-origin; with or without the browser's marks, and with a listed
      // Origin too.
      {{"Host: rebind.evil.example:8899", "Sec-Fetch-Site: same-origin"}, false},
      {{"Host: rebind.evil.example"}, false},
      {{"Host: rebind.evil.example:8899", "Origin: https://hotel.example"}, false},
      {{"Host: localhost.evil.example"}, false},
      {{"Host: 127.0.0.1.nip.io:8899"}, false},
      {{"Host: kiosk.example.evil.example"}, false},
      {{"Host: desk-7.evil.example"}, false},
      // Malformed, or an address in a form no browser sends.
      {{"Host: [::1:8899"}, false},
      {{"Host: [kiosk.example]"}, false},
      {{"Host: [::1]x"}, false},
      {{"Host: 0x7f.1:8899"}, false},
      // IP literals, localhost, the machine's name, a listed name.
      {{"Host: 127.0.0.1:8899", "Sec-Fetch-Site: same-origin"}, true},
      {{"Host: 192.168.1.20"}, true},
      {{"Host: [::1]:8899"}, true},
      {{"Host: [fe80::1]"}, true},
      {{"Host: localhost:8899"}, true},
      {{"Host: LocalHost."}, true},
      {{"Host: desk-7:8899"}, true},
      {{"Host: DESK-7"}, true},
      {{"Host: kiosk.example:8899", "Origin: https://hotel.example"}, true},
      // No Host at all (HTTP/1.0 without one): nothing to rebind.
      {{}, true},
  };
  for (const Case& tc : cases) {
    std::string trace;
    for (const auto& h : tc.headers) trace += h + "; ";
    SCOPED_TRACE(trace);
    for (const char* method : {"GET", "OPTIONS"}) {
      const Outcome o = run(filter, method, tc.headers);
      const bool preflight = std::string_view(method) == "OPTIONS";
      EXPECT_EQ(o.handled, tc.served && !preflight) << method;
      EXPECT_EQ(o.status(), tc.served ? (preflight ? 204 : 200) : 403) << method;
      if (!tc.served) {
        EXPECT_EQ(o.body(), "{\"message\":\"Forbidden\"}\n");
        EXPECT_EQ(o.wire.find("Access-Control-"), std::string::npos) << o.wire;
      }
    }
  }
}

TEST(CorsRestricted, HostRefusalIsOneWarnLine) {
  const auto filter = webserver::corsFilter({"https://hotel.example"}, {}, "desk-7");
  logging::flushLog();  // lines of earlier tests in this process go out before the capture
  FdCapture cap;
  (void)run(filter, "GET", {"Host: rebind.evil.example:8899", "Sec-Fetch-Site: same-origin"});
  (void)run(filter, "GET", {"Host: desk-7:8899"});  // served: no line
  logging::flushLog();
  std::vector<std::string> lines;
  for (const auto& line : testsupport::splitLines(cap.finish())) {
    if (auto l = testsupport::parseLogLine(line)) lines.push_back(l->level + " " + l->message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Warn 拒绝请求：主机名 rebind.evil.example:8899 未被允许（GET /api/ReadMsg，客户端 192.0.2.7:5000）",
                   }));
}

TEST(CorsOpen, HostIsNotChecked) {
  // Without allowedOrigins any page may read anyway: a rebound name changes nothing.
  const auto filter = webserver::corsFilter({"*"}, {}, "desk-7");
  EXPECT_TRUE(run(filter, "GET", {"Host: rebind.evil.example:8899", "Sec-Fetch-Site: same-origin"}).handled);
}

TEST(CorsRestricted, EmptyListRefusesEveryOtherSite) {
  const auto filter = webserver::corsFilter({});
  EXPECT_EQ(run(filter, "GET", {"Origin: null"}).status(), 403);
  EXPECT_TRUE(run(filter, "GET", {}).handled);
}

TEST(Origin, Normalisation) {
  const std::pair<const char*, const char*> origins[] = {
      {"https://hotel.example", "https://hotel.example"},
      {" HTTPS://Hotel.Example:443/ ", "https://hotel.example"},
      {"http://hotel.example:80", "http://hotel.example"},
      {"http://hotel.example:443", "http://hotel.example:443"},
      {"https://hotel.example:80", "https://hotel.example:80"},
      {"http://[::1]:80", "http://[::1]"},
      {"http://[::1]", "http://[::1]"},
      {"http://localhost:8080//", "http://localhost:8080"},
      {"null", "null"},
      {"NULL", "null"},
  };
  for (const auto& [in, out] : origins) EXPECT_EQ(webserver::normalizeOrigin(in), out) << in;

  const std::pair<const char*, const char*> urls[] = {
      {"https://hotel.example/desk/checkin.html?id=1#top", "https://hotel.example"},
      {"https://Hotel.example:443", "https://hotel.example"},
      {"http://user:pw@localhost:8080/x", "http://localhost:8080"},
      {"http://[::1]:9000?q", "http://[::1]:9000"},
      {"file:///C:/page.html", ""},
      {"/relative/path", ""},
      {"://nohost", ""},
      {"1http://x", ""},
      {"", ""},
  };
  for (const auto& [in, out] : urls) EXPECT_EQ(webserver::originOfUrl(in), out) << in;

  EXPECT_EQ(webserver::parseOriginList(" https://hotel.example, http://localhost:8080\tnull,,\n"),
            (std::vector<std::string>{"https://hotel.example", "http://localhost:8080", "null"}));
  EXPECT_TRUE(webserver::parseOriginList(" ,\t ").empty());
}

}  // namespace
