// The installed service with log configurations of the writers. Rolling: the
// error lines go to a file rolled by size every third line and archived to zip
// beyond two rolls; every card read whose tool fails logs one error line, so
// after thirteen requests the directory and the archive hold exactly the
// expected names. Stalling: a log host that never answers costs the logger's
// worker its time-outs, and no request waits for it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <thread>

#include "archive_entries.h"
#include "dir_listing.h"
#include "http_client.h"
#include "install_fixture.h"
#include "test_certs.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

TEST(ServiceLogRolling, RequestsRollTheLogAndFillTheArchive) {
  InstallFixture inst;
  inst.installFakeTool();
  inst.readerFile("exit.txt", "3");  // every card read fails: one error line "e exit status 3"
  inst.writeConfig(R"({"serverPort":"0"})");
  // The readiness check's lines (a missing udev rule on a test machine) stay out.
  writeFile(inst.dir() / "config" / "logconfig.xml", R"(<?xml version="1.0"?>
<logconfig>
  <exceptions><exception filepattern="*readiness.cpp" levels="off"/></exceptions>
  <formats><format id="short" format="%l %Msg%n"/></formats>
  <outputs>
    <console/>
    <filter levels="error">
      <rollingfile formatid="short" type="size" filename="logs/service.log" maxsize="48" maxrolls="2"
                   archivetype="zip" archivepath="logs/archive.zip"/>
    </filter>
  </outputs>
</logconfig>
)");
  auto proc = inst.start();
  const auto port = waitForListeningPort(*proc);
  ASSERT_NE(port, 0) << proc->stdoutText();
  for (int i = 0; i < 13; ++i) {
    auto c = HttpClient::connect("127.0.0.1", port, 30s);
    ASSERT_TRUE(c) << c.error();
    auto r = c->roundTrip(httpRequest("GET", "/api/ReadMsg", ""));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
  }
  // Rolls after lines 3, 6, 9 and 12; rolls 1 and 2 went to the archive.
  const std::string line = "e exit status 3\n";
  const auto logs = inst.dir() / "logs";
  const std::vector<std::string> expected = {"archive.zip", "service.log", "service.log.3", "service.log.4"};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((logwriters_test::names(logs) != expected || readFile(logs / "service.log") != line) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logwriters_test::names(logs), expected);
  EXPECT_EQ(readFile(logs / "service.log"), line);
  EXPECT_EQ(readFile(logs / "service.log.3"), line + line + line);
  EXPECT_EQ(readFile(logs / "service.log.4"), line + line + line);
  const logwriters_test::Entries entries = {
      {"logs/service.log.1", line + line + line}, {"logs/service.log.2", line + line + line}};
  EXPECT_EQ(logwriters_test::readArchive(logs / "archive.zip"), entries);
  EXPECT_TRUE(logwriters_test::runShell("unzip -tq '" + (logs / "archive.zip").string() + "' >/dev/null"));
  EXPECT_EQ(proc->stderrText(), "");
}

}  // namespace

namespace {

// A log host that takes connections (the kernel completes them) and never
// answers: every line costs the writer its TLS handshake time-out.
TEST(ServiceLogRolling, StalledLogHostDelaysNoRequest) {
  const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(l, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(l, 64), 0);
  ASSERT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  InstallFixture inst;
  inst.installFakeTool();
  inst.readerFile("exit.txt", "3");
  inst.writeConfig(R"({"serverPort":"0"})");
  writeFile(inst.dir() / "config" / "logconfig.xml",
            "<logconfig><outputs><console/><filter levels=\"error\"><conn net=\"tcp\" addr=\"127.0.0.1:" +
                std::to_string(ntohs(sa.sin_port)) +
                "\" tls=\"true\" insecureskipverify=\"true\"/></filter></outputs></logconfig>");
  auto proc = inst.start();
  const auto port = waitForListeningPort(*proc);
  ASSERT_NE(port, 0) << proc->stdoutText();
  for (int i = 0; i < 4; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto c = HttpClient::connect("127.0.0.1", port, 30s);
    ASSERT_TRUE(c) << c.error();
    auto r = c->roundTrip(httpRequest("GET", "/api/ReadMsg", ""));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "request " << i;
  }
  // The writer gave up on the first line after its time-out and said so.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (proc->stderrText().find("TLS handshake timed out") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(proc->stderrText().find("logging internal error: dial tcp"), std::string::npos) << proc->stderrText();
  EXPECT_NE(proc->stderrText().find("TLS handshake timed out"), std::string::npos) << proc->stderrText();
  ::close(l);
}

}  // namespace
