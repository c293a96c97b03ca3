// What keeps a card to the pages the operator trusts, end to end with the
// installed binary: the Host check against DNS rebinding, replies that no
// cache keeps, and the audit trail with its command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <regex>

#include "http_client.h"
#include "install_fixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCardNo = "99010119900307002X";

HttpResponse get(std::uint16_t port, std::string_view target, std::string_view headers = "") {
  auto c = HttpClient::connect("127.0.0.1", port, 10s);
  EXPECT_TRUE(c) << c.error();
  if (!c) return {};
  // The client names the host "test"; a request that sets its own Host replaces it.
  std::string req = httpRequest("GET", target, headers);
  if (headers.find("Host:") != std::string_view::npos) req.erase(req.find("Host: test\r\n"), 12);
  auto r = c->roundTrip(req);
  EXPECT_TRUE(r) << r.error();
  return r.value_or(HttpResponse{});
}

ChildProcess::Options auditCommand(const InstallFixture& inst, std::vector<std::string> args) {
  ChildProcess::Options o;
  o.exe = CORVELLE_AUDIT_TOOL;
  o.args = {"--dir", inst.dir().string()};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.cwd = inst.dir();
  o.stdinPipe = false;
  return o;
}

}  // namespace

TEST(Trust, HostMustNameThisMachineWhenOriginsAreListed) {
  InstallFixture inst;
  inst.installFakeTool();
  inst.readerFile("output.txt", R"({"code":"0","name":"n"})");
  inst.writeConfig(R"({"serverPort":"0","allowedOrigins":"https://hotel.example","allowedHosts":"kiosk.example"})");
  auto p = inst.start();
  const std::uint16_t port = waitForListeningPort(*p);
  ASSERT_NE(port, 0) << p->stdoutText();
  const auto toolRuns = [&] { return splitLines(readFile(inst.reader() / "args.log")).size(); };
  const std::string h = ":" + std::to_string(port);
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      // A rebound name: same-origin, no Origin.
      {"Host: rebind.evil.example" + h + "\r\nSec-Fetch-Site: same-origin\r\n", 403},
      {"Host: 127.0.0.1" + h + "\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"Host: localhost" + h + "\r\n", 200},
      {"Host: [::1]" + h + "\r\n", 200},
      {"Host: kiosk.example" + h + "\r\nOrigin: https://hotel.example\r\n", 200},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.headers);
    const size_t before = toolRuns();
    const auto r = get(port, "/api/ReadMsg", tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(toolRuns(), before + (tc.status == 200 ? 1 : 0));
    if (tc.status == 403) {
      EXPECT_EQ(r.body, "{\"message\":\"Forbidden\"}\n");
    }
  }
  EXPECT_TRUE(p->waitForStdout("[Warn] 拒绝请求：主机名 rebind.evil.example" + h + " 未被允许（GET /api/ReadMsg，客户端 127.0.0.1:", 5s));

  // Without allowedOrigins any page may read anyway: the Host is not looked at.
  InstallFixture open;
  open.installFakeTool();
  open.readerFile("output.txt", R"({"code":"0","name":"n"})");
  open.writeConfig(R"({"serverPort":"0"})");
  auto q = open.start();
  const std::uint16_t openPort = waitForListeningPort(*q);
  ASSERT_NE(openPort, 0) << q->stdoutText();
  EXPECT_EQ(get(openPort, "/api/ReadMsg", "Host: rebind.evil.example\r\nSec-Fetch-Site: same-origin\r\n").status, 200);
}

TEST(Trust, CardAndSamRepliesAreNeverStored) {
  InstallFixture inst;
  inst.installFakeTool();
  inst.readerFile("output.txt", R"({"code":"0","name":"n"})");
  inst.writeConfig(R"({"serverPort":"0"})");
  auto p = inst.start();
  const std::uint16_t port = waitForListeningPort(*p);
  ASSERT_NE(port, 0) << p->stdoutText();
  for (const char* target : {"/api/ReadMsg", "/api/ReadMsg?callback=cb&ie=1", "/api/GetSAMID", "/api/GetSAMID?callback=cb",
                             "/api/WaitRemoved?waitTime=1"}) {
    SCOPED_TRACE(target);
    const auto r = get(port, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headerValues("Cache-Control"), std::vector<std::string>{"no-store"});
  }
  // The busy reply too, on both routes.
  inst.readerFile("sleep.txt", "1.5");
  auto slow = std::async(std::launch::async, [&] { return get(port, "/api/ReadMsg"); });
  // The tool's start (-v) and five reader runs came before; the slow read is the seventh run.
  for (int i = 0; i < 250 && splitLines(readFile(inst.reader() / "args.log")).size() < 7; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  for (const char* target : {"/api/ReadMsg", "/api/GetSAMID", "/api/WaitRemoved"}) {
    const auto busy = get(port, target);
    EXPECT_NE(busy.body.find("\"code\":\"-6\""), std::string::npos) << busy.body;
    EXPECT_EQ(busy.header("Cache-Control"), "no-store") << target;
  }
  EXPECT_EQ(slow.get().header("Cache-Control"), "no-store");
}

TEST(Trust, AuditTrailTellsWhichPageReadWhichCard) {
  InstallFixture inst;
  inst.installFakeTool();
  std::filesystem::create_directory(inst.dir() / "logs");
  inst.readerFile("output.txt", std::string(R"({"code":"0","name":"林样例","cardno":")") + kCardNo +
                                    R"(","photobase64":"UGhvdG8="})");
  inst.writeConfig(R"({"serverPort":"0","auditLog":"logs/audit.jsonl"})");
  auto p = inst.start();
  const std::uint16_t port = waitForListeningPort(*p);
  ASSERT_NE(port, 0) << p->stdoutText();

  // The key, made at the first use: 64 hexadecimal digits, not for others.
  const auto key = inst.dir() / "config" / "audit.key";
  ASSERT_TRUE(std::regex_match(readFile(key), std::regex("[0-9a-f]{64}\n")));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(get(port, "/api/ReadMsg?NoPhoto=1", "Origin: https://hotel.example\r\n").status, 200);
  EXPECT_EQ(get(port, "/api/GetSAMID", "Referer: https://desk.example/checkin?id=7\r\n").status, 200);
  inst.readerFile("exit.txt", "3");
  EXPECT_EQ(get(port, "/api/ReadMsg").status, 200);  // the tool fails: code -1

  const auto trail = inst.dir() / "logs" / "audit.jsonl";
  std::vector<std::string> lines;
  for (int i = 0; i < 250 && (lines = splitLines(readFile(trail))).size() < 3; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(lines.size(), 3u) << readFile(trail);
  static const std::regex read(
      R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)","route":"/api/ReadMsg","peer":"127\.0\.0\.1:\d+","origin":"https://hotel\.example","code":"0","durationMs":"\d+","card":"[0-9a-f]{16}"\}$)re");
  EXPECT_TRUE(std::regex_match(lines[0], read)) << lines[0];
  static const std::regex sam(
      R"re(^\{"time":"[^"]+","route":"/api/GetSAMID","peer":"127\.0\.0\.1:\d+","origin":"https://desk\.example","code":"0","durationMs":"\d+"\}$)re");
  EXPECT_TRUE(std::regex_match(lines[1], sam)) << lines[1];
  static const std::regex failed(R"re(^\{"time":"[^"]+","route":"/api/ReadMsg","peer":"[^"]+","origin":"","code":"-1","durationMs":"\d+"\}$)re");
  EXPECT_TRUE(std::regex_match(lines[2], failed)) << lines[2];
  // Nothing of the person: not the number (in either case), the name or the photo.
  const std::string text = readFile(trail);
  for (const char* secret : {kCardNo, "99010119900307002x", "林样例", "UGhvdG8="}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }

  // The command finds the read by the number (a lower-case check letter too),
  // and nothing for another number.
  {
    ChildProcess find(auditCommand(inst, {"find", "99010119900307002x"}));
    ASSERT_EQ(find.waitExit(10s), 0) << find.stderrText();
    const auto out = splitLines(find.stdoutText());
    ASSERT_EQ(out.size(), 1u) << find.stdoutText();
    EXPECT_TRUE(std::regex_match(out[0], std::regex(R"re(^\S+  /api/ReadMsg  https://hotel\.example  code 0  127\.0\.0\.1:\d+$)re")))
        << out[0];
  }
  {
    ChildProcess other(auditCommand(inst, {"find", "110101199003070011"}));
    EXPECT_EQ(other.waitExit(10s), 1);
    EXPECT_EQ(other.stdoutText(), "");
  }
  // Prune: a line from long ago goes, today's stay.
  {
    std::string old = R"({"time":"2020-01-02T03:04:05+08:00","route":"/api/ReadMsg","peer":"x","origin":"","code":"0","durationMs":"1"})";
    writeFile(trail, old + "\n" + text);
    ChildProcess prune(auditCommand(inst, {"prune", "30"}));
    ASSERT_EQ(prune.waitExit(10s), 0) << prune.stderrText();
    EXPECT_EQ(prune.stdoutText(), "kept 3, removed 1\n");
    EXPECT_EQ(readFile(trail), text);
  }
  // The service goes on appending to the pruned file.
  inst.readerFile("exit.txt", "0");
  EXPECT_EQ(get(port, "/api/GetSAMID").status, 200);
  for (int i = 0; i < 250 && splitLines(readFile(trail)).size() < 4; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(splitLines(readFile(trail)).size(), 4u);
}

TEST(Trust, AuditLogOutsideLogsIsRefused) {
  for (const char* path : {"/tmp/audit.jsonl", "logs/../config/x", "audit.jsonl", "logs/"}) {
    SCOPED_TRACE(path);
    InstallFixture inst;
    inst.installFakeTool();
    inst.readerFile("output.txt", R"({"code":"0"})");
    inst.writeConfig(std::string(R"({"serverPort":"0","auditLog":")") + path + "\"}");
    auto p = inst.start();
    const std::uint16_t port = waitForListeningPort(*p);
    ASSERT_NE(port, 0) << p->stdoutText();
    // Log lines go out through the logger's worker, after the start line maybe.
    EXPECT_TRUE(p->waitForStdout("[Error] 审计日志未开启：auditLog必须是logs/下的文件", 5s)) << p->stdoutText();
    EXPECT_EQ(get(port, "/api/ReadMsg").status, 200);  // serving goes on
    EXPECT_FALSE(std::filesystem::exists(inst.dir() / "config" / "audit.key"));
  }
}
