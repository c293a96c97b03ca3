// The two endpoints end to end: the installed binary with a fake reader tool,
// a real client over real sockets, exact status lines, headers and bodies.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <regex>
#include <thread>

#include "card_keys.h"
#include "eventually.h"
#include "http_client.h"
#include "install_fixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// The compact JSON of a record whose members are all empty except the given ones.
std::string record(size_t members, const std::map<std::string, std::string>& values = {}) {
  std::string s = "{";
  for (size_t i = 0; i < members; ++i) {
    if (i) s += ",";
    const std::string key(kCardKeys[i]);
    auto it = values.find(key);
    s += "\"" + key + "\":\"" + (it == values.end() ? "" : it->second) + "\"";
  }
  return s + "}";
}

const std::map<std::string, std::string> kBusy = {
    {"code", "-6"}, {"retcode", "0xFA"}, {"retmsg", "读卡中，请稍后重试"}};
const std::map<std::string, std::string> kToolFailure = {
    {"code", "-1"}, {"retcode", "-1"}, {"retmsg", "执行读卡程序出错"}, {"errmsg", "执行读卡程序出错"}};

class WebApi : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_.installFakeTool();
    inst_.writeConfig(R"({"serverPort":"0"})");
    proc_ = inst_.start();
    port_ = waitForListeningPort(*proc_);
    ASSERT_NE(port_, 0) << proc_->stdoutText();
  }

  HttpResponse get(const std::string& target, const std::string& headers = "") {
    auto c = HttpClient::connect("127.0.0.1", port_, 30s);
    EXPECT_TRUE(c) << c.error();
    auto r = c->roundTrip(httpRequest("GET", target, headers));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : HttpResponse{};
  }

  // The argument words of the tool's last run, as the fake tool logged them.
  std::string lastArgs() {
    const auto lines = splitLines(readFile(inst_.reader() / "args.log"));
    return lines.empty() ? "" : lines.back();
  }

  void setOutput(std::string_view text) { inst_.readerFile("output.txt", text); }

  InstallFixture inst_;
  std::unique_ptr<ChildProcess> proc_;
  std::uint16_t port_ = 0;
};

}  // namespace

TEST_F(WebApi, CardReadPassesTheToolRecordThrough) {
  setOutput(R"({"code":"0","retcode":"0x90","retmsg":"ok","name":"测试<b>&",)"
            R"("CARDTYPE":"J","extra":{"nested":[1,2]},"photobase64":"QUJD/+==","police":null})");
  const auto r = get("/api/ReadMsg");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headerValues("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
  EXPECT_EQ(r.headerValues("Access-Control-Allow-Headers"), std::vector<std::string>{"Content-Type"});
  EXPECT_EQ(r.headerValues("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(r.hasHeader("Date"));
  EXPECT_EQ(r.headerValues("Vary"), std::vector<std::string>{"Origin"});
  EXPECT_EQ(r.body, record(31, {{"code", "0"},
                                {"retcode", "0x90"},
                                {"retmsg", "ok"},
                                {"name", "测试\\u003cb\\u003e\\u0026"},
                                {"CardType", "J"},
                                {"photobase64", "QUJD/+=="}}) +
                        "\n");
  EXPECT_EQ(lastArgs(), "[-w]");
}

TEST_F(WebApi, CardReadCommandLineOptions) {
  setOutput("{}");
  const std::pair<const char*, const char*> cases[] = {
      {"", "[-w]"},
      {"?NoPhoto=1", "[-w][-n]"},
      {"?NoPhoto=0&readOnce=false", "[-w][-n][-o]"},
      {"?readOnce=1&NoPhoto=x&waitTime=5", "[-w][-n][-o][-t][5]"},
      {"?NoPhoto=&readOnce", "[-w]"},
      {"?nophoto=1&READONCE=1", "[-w]"},
      {"?waitTime=600", "[-w][-t][600]"},
      {"?waitTime=%2B30", "[-w][-t][30]"},
      {"?waitTime=030", "[-w][-t][30]"},
      {"?waitTime=+30", "[-w]"},
      {"?waitTime=0;waitTime=5", "[-w]"},
      {"?waitTime=601", "[-w]"},
      {"?waitTime=1e2", "[-w]"},
      {"?waitTime=99999999999999999999", "[-w]"},
      {"?NoPhoto=%zz&waitTime=7", "[-w][-t][7]"},
  };
  for (const auto& [query, args] : cases) {
    const auto r = get(std::string("/api/ReadMsg") + query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(lastArgs(), args) << query;
  }
  // The SAM query takes no options.
  get("/api/GetSAMID?NoPhoto=1&readOnce=1&waitTime=5");
  EXPECT_EQ(lastArgs(), "[-d]");
}

TEST_F(WebApi, JsonpAndContentTypes) {
  setOutput(R"({"code":"0"})");
  const std::string body = record(31, {{"code", "0"}}) + "\n";
  {
    const auto r = get("/api/ReadMsg?callback=cb1&callback=cb2");
    EXPECT_EQ(r.body, "cb1(" + body + ");");
    EXPECT_FALSE(r.hasHeader("Access-Control-Allow-Headers"));
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  {
    const auto r = get("/api/ReadMsg?callback=jQuery_123&ie=1");
    EXPECT_EQ(r.body, "jQuery_123(" + body + ");");
    EXPECT_EQ(r.header("Content-Type"), "text/html;charset=utf-8");
  }
  for (const char* q : {"ie=01", "ie=true", "IE=1", "ie=+1"}) {
    EXPECT_EQ(get(std::string("/api/ReadMsg?") + q).header("Content-Type"), "application/json") << q;
  }
  EXPECT_EQ(get("/api/ReadMsg?ie=%31").header("Content-Type"), "text/html;charset=utf-8");
  // Empty, dropped and unsafe callbacks all give plain JSON.
  for (const char* q : {"callback=", "callback", "callback=c%zzb", "callback=alert(1)//", "callback=%3Cscript%3E",
                        "callback=a+b"}) {
    const auto r = get(std::string("/api/ReadMsg?ie=1&") + q);
    EXPECT_EQ(r.body, body) << q;
    EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type") << q;
  }
  EXPECT_EQ(get("/api/ReadMsg?x=1;callback=cb").body, "cb(" + body + ");");
}

TEST_F(WebApi, PrettyReplies) {
  setOutput(R"({"code":"0","retcode":"1","retmsg":"2","errmsg":"3","name":"n"})");
  const std::string pretty =
      "{\n  \"code\": \"0\",\n  \"retcode\": \"1\",\n  \"retmsg\": \"2\",\n  \"errmsg\": \"3\"\n}\n";
  EXPECT_EQ(get("/api/GetSAMID?pretty=false").body, pretty);
  EXPECT_EQ(get("/api/GetSAMID?callback=f&pretty").body, "f(" + pretty + ");");
  EXPECT_EQ(get("/api/GetSAMID?Pretty").body, record(4, {{"code", "0"}, {"retcode", "1"}, {"retmsg", "2"}, {"errmsg", "3"}}) + "\n");
}

TEST_F(WebApi, ToolFailures) {
  setOutput(R"({"code":"0"})");
  inst_.readerFile("exit.txt", "3");
  EXPECT_EQ(get("/api/ReadMsg").body, record(31, kToolFailure) + "\n");
  const size_t before = proc_->stdoutText().size();
  EXPECT_EQ(get("/api/GetSAMID?callback=cb").body, "cb(" + record(4, kToolFailure) + "\n);");
  // The JSON console line of the SAM query, and the runner's own error line.
  ASSERT_TRUE(proc_->waitForStdout(R"("message":"执行读卡程序出错:"})", 5s, before)) << proc_->stdoutText();
  ASSERT_TRUE(proc_->waitForStdout("[Error] exit status 3\n", 5s, before));
  static const std::regex line(
      R"RE(\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+(Z|[+-][0-9]{2}:[0-9]{2})","level":"ERROR","prefix":"-","file":"[^"/]+","line":"[0-9]+","message":"执行读卡程序出错:"\}\n)RE");
  EXPECT_TRUE(std::regex_search(proc_->stdoutText().substr(before), line)) << proc_->stdoutText().substr(before);
}

TEST_F(WebApi, OutputThatIsNotOneObjectFillsNothing) {
  const char* outputs[] = {"", "  \n", "diagnostic\n{\"code\":\"0\"}", "{\"code\":\"0\"}{\"code\":\"1\"}",
                           "[{\"code\":\"0\"}]", "\"code\"", "{\"code\":\"0\",}"};
  for (const char* out : outputs) {
    setOutput(out);
    EXPECT_EQ(get("/api/ReadMsg").body, record(31) + "\n") << out;
    EXPECT_EQ(get("/api/GetSAMID").body, record(4) + "\n") << out;
  }
  // Standard error is part of the output too.
  setOutput(R"({"code":"0"})");
  inst_.readerFile("stderr.txt", "warning\n");
  EXPECT_EQ(get("/api/ReadMsg").body, record(31) + "\n");
}

TEST_F(WebApi, SamQueryKeepsOnlyTheResultMembers) {
  setOutput(R"({"code":"0","retcode":"0x90","retmsg":"SAM-1","errmsg":"","name":"x","samid":"y"})");
  EXPECT_EQ(get("/api/GetSAMID").body,
            record(4, {{"code", "0"}, {"retcode", "0x90"}, {"retmsg", "SAM-1"}}) + "\n");
}

TEST_F(WebApi, OneReaderOperationAtATime) {
  setOutput(R"({"code":"0"})");
  inst_.readerFile("hold.txt", "");
  const auto started = inst_.reader() / "started";
  const auto release = inst_.reader() / "release";
  for (const char* second : {"/api/ReadMsg?callback=cb", "/api/GetSAMID"}) {
    SCOPED_TRACE(second);
    std::filesystem::remove(started);
    std::filesystem::remove(release);
    auto first = std::async(std::launch::async, [&] { return get("/api/ReadMsg"); });
    // Whatever happens below, the held run ends (before the future waits for it).
    const std::shared_ptr<void> releaseAtEnd(nullptr, [&](void*) { inst_.readerFile("release", ""); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }, 30s)) << "the first read never ran the tool";
    // The first request holds the reader until the test releases it: the
    // second one is answered while the first still waits.
    const auto busy = get(second);
    EXPECT_NE(first.wait_for(0s), std::future_status::ready) << "the busy reply came only after the first read";
    const std::string busyBody = record(31, kBusy) + "\n";
    EXPECT_EQ(busy.body, std::string(second).find("callback") != std::string::npos ? "cb(" + busyBody + ");"
                                                                                     : busyBody);
    inst_.readerFile("release", "");
    EXPECT_EQ(first.get().body, record(31, {{"code", "0"}}) + "\n");
  }
  // The lock is free again afterwards.
  std::filesystem::remove(inst_.reader() / "hold.txt");
  EXPECT_EQ(get("/api/GetSAMID").body, record(4, {{"code", "0"}}) + "\n");
}

// The removal wait: "waitTime" read as for the card read (one short look
// without it), the result members only, and the one reader lock.
TEST_F(WebApi, WaitRemovedRunsTheRemovalWaitUnderTheReaderLock) {
  setOutput(R"({"code":"0","retcode":"0x90","retmsg":"身份证已移开","errmsg":"","name":"x"})");
  const std::pair<const char*, const char*> cases[] = {
      {"", "[-r][1]"},
      {"?waitTime=5", "[-r][5]"},
      {"?waitTime=%2B030", "[-r][30]"},
      {"?waitTime=600&NoPhoto=1&readOnce=1", "[-r][600]"},
      {"?waitTime=601", "[-r][1]"},
      {"?waitTime=-5", "[-r][1]"},
      {"?waitTime=5;rm%20-rf", "[-r][5]"},
      {"?waitTime=5%20;rm", "[-r][1]"},
  };
  for (const auto& [query, args] : cases) {
    const auto r = get(std::string("/api/WaitRemoved") + query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, record(4, {{"code", "0"}, {"retcode", "0x90"}, {"retmsg", "身份证已移开"}}) + "\n") << query;
    EXPECT_EQ(lastArgs(), args) << query;
  }
  EXPECT_EQ(get("/api/WaitRemoved?callback=cb").body,
            "cb(" + record(4, {{"code", "0"}, {"retcode", "0x90"}, {"retmsg", "身份证已移开"}}) + "\n);");

  // While it waits, a card read is busy; while a read runs, it is busy.
  inst_.readerFile("sleep.txt", "1.5");
  for (const auto& [first, second] : {std::pair{"/api/WaitRemoved?waitTime=9", "/api/ReadMsg"},
                                      std::pair{"/api/ReadMsg", "/api/WaitRemoved"}}) {
    SCOPED_TRACE(first);
    auto slow = std::async(std::launch::async, [&, first = first] { return get(first); });
    std::this_thread::sleep_for(400ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_NE(get(second).body.find("\"code\":\"-6\""), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the busy reply must not wait";
    EXPECT_NE(slow.get().body.find("\"code\":\"0\""), std::string::npos);
  }
  inst_.readerFile("sleep.txt", "0");
  inst_.readerFile("exit.txt", "3");
  EXPECT_EQ(get("/api/WaitRemoved").body, record(4, kToolFailure) + "\n");
}

TEST_F(WebApi, FrameAnswersWithoutRunningTheTool) {
  const auto notFound = get("/api/readmsg?callback=cb");
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, "{\"message\":\"Not Found\"}\n");
  EXPECT_EQ(notFound.header("Content-Type"), "application/json; charset=UTF-8");
  EXPECT_EQ(notFound.header("Access-Control-Allow-Origin"), "*");

  auto c = HttpClient::connect("127.0.0.1", port_);
  ASSERT_TRUE(c);
  auto r = c->roundTrip(httpRequest("POST", "/api/ReadMsg", "Content-Length: 0\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, "{\"message\":\"Method Not Allowed\"}\n");
  r = c->roundTrip(httpRequest("OPTIONS", "/api/ReadMsg", "Origin: http://x\r\nAccess-Control-Request-Headers: X-A, Content-Type\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header("Access-Control-Allow-Headers"), "X-A, Content-Type");
  EXPECT_EQ(r->headerValues("Vary"),
            (std::vector<std::string>{"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"}));
  EXPECT_FALSE(std::filesystem::exists(inst_.reader() / "args.log") &&
               readFile(inst_.reader() / "args.log") != "[-v]\n");
}

TEST_F(WebApi, ClientLeavingDuringALargeReplyHarmsNothing) {
  const std::string photo(8 * 1024 * 1024, 'A');
  setOutput(R"({"code":"0","photobase64":")" + photo + "\"}");
  for (int i = 0; i < 3; ++i) {
    auto c = HttpClient::connect("127.0.0.1", port_);
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->send(httpRequest("GET", "/api/ReadMsg")));
    char buf[1024];
    ASSERT_GT(::recv(c->fd(), buf, sizeof buf, 0), 0);
    c->close();  // with most of the reply unread
  }
  const auto r = get("/api/ReadMsg?NoPhoto=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), record(31, {{"code", "0"}, {"photobase64", photo}}).size() + 1);
  EXPECT_TRUE(proc_->running());
}
