// Who may reach the service and what it tells about itself, end to end with
// the installed binary: the listen address and the allowed origins of
// config.json, GET /api/Status, and the start line when the reader tool's
// simulator is on.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "card_keys.h"
#include "http_client.h"
#include "install_fixture.h"
#include "loopback.h"
#include "eventually.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kSimEnvLine = "Warn 模拟读卡器已开启（环境变量CORVELLE_READER_SIM）：每次读卡都返回样例卡";
const std::string kSimFileLine = "Warn 模拟读卡器已开启（文件reader/simulate）：每次读卡都返回样例卡";

// The address of the start line, "host:port" as printed; "" when none came.
std::string startAddress(ChildProcess& p) {
  const auto at = p.waitForStdout("http server started on ", 10s);
  if (!at || !p.waitForStdout("\n", 10s, *at)) return "";
  static const std::regex re(R"(http server started on (\S+)\n)");
  std::smatch m;
  const std::string out = p.stdoutText();
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

std::uint16_t portOf(const std::string& address) {
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
}

std::expected<HttpResponse, std::string> request(const char* host, std::uint16_t port, std::string_view method,
                                                 std::string_view target, std::string_view headers = "") {
  auto c = HttpClient::connect(host, port, 10s);
  if (!c) return std::unexpected(c.error());
  return c->roundTrip(httpRequest(method, target, headers));
}

HttpResponse get(std::uint16_t port, std::string_view target, std::string_view headers = "") {
  auto r = request("127.0.0.1", port, "GET", target, headers);
  EXPECT_TRUE(r) << r.error();
  return r.value_or(HttpResponse{});
}

std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> m;
  for (const auto& l : logLines(out)) m.push_back(l.level + " " + l.message);
  return m;
}

// The simulator switch of the service under test is set by each test alone.
class Access : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("CORVELLE_READER_SIM"); }
};

}  // namespace

TEST_F(Access, ListenAddressNarrowsWhereTheServiceListens) {
  struct Case {
    const char* listen;
    const char* startHost;  // the host of the start line
    const char* reachable;
    const char* unreachable;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2"},
      {" ::1 ", "[::1]", "::1", "127.0.0.1"},
      {"[::1]", "[::1]", "::1", "127.0.0.1"},
  };
  const bool ipv6 = hostHasIpv6Loopback();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.listen);
    if (std::string_view(tc.reachable) == "::1" && !ipv6) continue;
    InstallFixture inst;
    inst.installFakeTool();
    inst.writeConfig(std::string(R"({"serverPort":"0","listenAddress":")") + tc.listen + "\"}");
    auto p = inst.start();
    const std::string address = startAddress(*p);
    ASSERT_TRUE(address.starts_with(std::string(tc.startHost) + ":")) << p->stdoutText();
    const std::uint16_t port = portOf(address);
    const auto ok = request(tc.reachable, port, "GET", "/api/Status");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->status, 200);
    EXPECT_FALSE(HttpClient::connect(tc.unreachable, port, 2s)) << "listening beyond " << tc.listen;
  }
}

TEST_F(Access, AllowedOriginsDecideWhoReadsTheCard) {
  InstallFixture inst;
  inst.installFakeTool();
  inst.readerFile("output.txt", R"({"code":"0","name":"n"})");
  // The test client names the host "test" in Host: listed, so the Host check lets it through.
  inst.writeConfig(R"({"serverPort":"0","allowedOrigins":"https://hotel.example, null","allowedHosts":"test"})");
  auto p = inst.start();
  const std::uint16_t port = portOf(startAddress(*p));
  ASSERT_NE(port, 0) << p->stdoutText();
  const auto toolRuns = [&] { return splitLines(readFile(inst.reader() / "args.log")).size(); };
  const size_t logStart = p->stdoutText().size();

  struct Case {
    const char* method;
    const char* target;
    const char* headers;
    int status;
    const char* allowOrigin;  // "" for none
    bool toolRuns;
  };
  const Case cases[] = {
      {"GET", "/api/ReadMsg", "Origin: https://hotel.example\r\nSec-Fetch-Site: cross-site\r\n", 200,
       "https://hotel.example", true},
      {"GET", "/api/ReadMsg?callback=cb", "Sec-Fetch-Site: cross-site\r\nReferer: https://hotel.example/desk\r\n", 200,
       "", true},
      {"GET", "/api/GetSAMID", "Origin: null\r\n", 200, "null", true},
      {"GET", "/api/ReadMsg", "", 200, "", true},  // curl
      {"OPTIONS", "/api/ReadMsg", "Origin: https://hotel.example\r\nAccess-Control-Request-Method: GET\r\n", 204,
       "https://hotel.example", false},
      {"GET", "/api/ReadMsg", "Origin: https://evil.example\r\n", 403, "", false},
      {"GET", "/api/ReadMsg?callback=cb", "Sec-Fetch-Site: cross-site\r\n", 403, "", false},
      {"GET", "/api/GetSAMID", "Sec-Fetch-Site: same-site\r\nReferer: http://intranet.example/\r\n", 403, "", false},
      {"GET", "/api/Status", "Origin: https://evil.example\r\n", 403, "", false},
      {"OPTIONS", "/api/ReadMsg", "Origin: https://evil.example\r\nAccess-Control-Request-Method: GET\r\n", 403, "",
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target + " " + tc.headers);
    const size_t before = toolRuns();
    const auto r = request("127.0.0.1", port, tc.method, tc.target, tc.headers);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), tc.allowOrigin);
    EXPECT_EQ(toolRuns(), before + (tc.toolRuns ? 1 : 0));
    if (tc.status == 403) {
      EXPECT_EQ(r->body, "{\"message\":\"Forbidden\"}\n");
      EXPECT_EQ(r->head.find("Access-Control-"), std::string::npos) << r->head;
    } else if (tc.status == 200) {
      EXPECT_EQ(r->headerValues("Vary"), std::vector<std::string>{"Origin"});
      const bool cardRead = std::string_view(tc.target).starts_with("/api/ReadMsg");
      EXPECT_EQ(r->body.find("\"name\":\"n\"") != std::string::npos, cardRead) << r->body;
    }
  }
  ASSERT_TRUE(p->waitForStdout("未被允许（OPTIONS", 5s, logStart));
  std::vector<std::string> warns;
  for (const auto& m : messages(p->stdoutText().substr(logStart))) {
    if (m.starts_with("Warn ")) warns.push_back(m);
  }
  ASSERT_EQ(warns.size(), 5u);
  static const std::regex first(
      R"(^Warn 拒绝跨源请求：来源 https://evil\.example 未被允许（GET /api/ReadMsg，客户端 127\.0\.0\.1:[0-9]+）$)");
  EXPECT_TRUE(std::regex_match(warns.front(), first)) << warns.front();
}

TEST_F(Access, StatusReportsWithoutTouchingTheReader) {
  InstallFixture inst;
  inst.installFakeTool("fake-reader 1.0\n");
  inst.readerFile("output.txt", R"({"code":"0"})");
  inst.writeConfig(R"({"serverPort":"0"})");
  auto p = inst.start();
  const std::uint16_t port = portOf(startAddress(*p));
  ASSERT_NE(port, 0) << p->stdoutText();
  const std::string idle =
      R"({"code":"0","serverVersion":")" CORVELLE_VERSION R"(","toolVersion":"fake-reader 1.0\n","busy":"0","simulator":"0"})";

  const auto plain = get(port, "/api/Status");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, idle + "\n");
  EXPECT_EQ(plain.header("Content-Type"), "application/json");
  EXPECT_EQ(plain.header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(plain.header("Access-Control-Allow-Headers"), "Content-Type");
  const auto jsonp = get(port, "/api/Status?callback=cb&ie=1&pretty");
  EXPECT_EQ(jsonp.body,
            "cb({\n  \"code\": \"0\",\n  \"serverVersion\": \"" CORVELLE_VERSION "\",\n  \"toolVersion\": \"fake-reader 1.0\\n\",\n"
            "  \"busy\": \"0\",\n  \"simulator\": \"0\"\n}\n);");
  EXPECT_EQ(jsonp.header("Content-Type"), "text/html;charset=utf-8");
  EXPECT_FALSE(jsonp.hasHeader("Access-Control-Allow-Headers"));

  // While a read holds the reader, Status answers at once and says so.
  // (The fake tool holds the read until the test creates "release".)
  inst.readerFile("hold.txt", "");
  {
    auto slow = std::async(std::launch::async, [&] { return get(port, "/api/ReadMsg"); });
    const std::shared_ptr<void> releaseAtEnd(nullptr, [&](void*) { inst.readerFile("release", ""); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(inst.reader() / "started"); }, 30s));
    const auto busy = get(port, "/api/Status");
    EXPECT_NE(slow.wait_for(0s), std::future_status::ready) << "Status waited for the read";
    EXPECT_NE(busy.body.find(R"("busy":"1")"), std::string::npos) << busy.body;
    inst.readerFile("release", "");
    EXPECT_EQ(slow.get().status, 200);
  }
  std::filesystem::remove(inst.reader() / "hold.txt");
  EXPECT_EQ(get(port, "/api/Status").body, idle + "\n");

  // The simulator file counts from the next request on.
  inst.readerFile("simulate", "");
  EXPECT_NE(get(port, "/api/Status").body.find(R"("simulator":"1")"), std::string::npos);
  // Status itself never ran the tool: only the version query and the read.
  EXPECT_EQ(readFile(inst.reader() / "args.log"), "[-v]\n[-w]\n");
}

TEST_F(Access, SimulatorSwitchAtStartAndInStatus) {
  struct Case {
    const char* env;  // nullptr: CORVELLE_READER_SIM unset
    bool file;
    const char* line;  // the Warn line expected after the banner, or nullptr
  };
  const Case cases[] = {
      {nullptr, false, nullptr},
      {nullptr, true, kSimFileLine.c_str()},
      {"1", false, kSimEnvLine.c_str()},
      {"yes", true, kSimEnvLine.c_str()},
      {"0", true, nullptr},
      {"", true, nullptr},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.env ? tc.env : "(unset)") + (tc.file ? " + simulate" : ""));
    InstallFixture inst;
    inst.installFakeTool("v1");
    if (tc.file) inst.readerFile("simulate", "");
    inst.writeConfig(R"({"serverPort":"0"})");
    std::vector<std::string> env;
    if (tc.env) env.push_back(std::string("CORVELLE_READER_SIM=") + tc.env);
    auto p = inst.start(true, env);
    const std::uint16_t port = portOf(startAddress(*p));
    ASSERT_NE(port, 0) << p->stdoutText();
    if (tc.line) {
      ASSERT_TRUE(p->waitForStdout(std::string_view(tc.line).substr(5)));
    }
    const auto status = get(port, "/api/Status");
    EXPECT_NE(status.body.find(std::string(R"("simulator":")") + (tc.line ? "1" : "0") + "\""), std::string::npos)
        << status.body;
    // Log lines are written by the logger's thread, the start line directly.
    ASSERT_TRUE(p->waitForStdout("server_version=" CORVELLE_VERSION "\n"));
    const auto m = messages(p->stdoutText());
    const auto banner = std::find(m.begin(), m.end(), "Info corvellewebapi读卡服务，lib version=v1, server_version=" CORVELLE_VERSION);
    ASSERT_NE(banner, m.end());
    const bool warned = banner + 1 != m.end() && banner[1].starts_with("Warn ");
    EXPECT_EQ(warned, tc.line != nullptr);
    if (tc.line) {
      EXPECT_EQ(banner[1], tc.line);
    }
    EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const std::string& s) { return s.starts_with("Warn "); }),
              tc.line ? 1 : 0);
  }
}
