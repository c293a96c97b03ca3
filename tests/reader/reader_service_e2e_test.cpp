// The whole service with the real reader tool on the emulated reader: the
// installed binary, reader/a.out with reader.conf pointing at the emulator's
// pseudo-terminal and at the test photo decoder, a real HTTP client.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "card_keys.h"
#include "emulator_process.h"
#include "http_client.h"
#include "install_fixture.h"
#include "record_check.h"

namespace readertest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::httpRequest;
using testsupport::InstallFixture;
using testsupport::kCardKeys;
using testsupport::kResultKeys;

TEST(ServiceOnEmulatedReader, ServesTheEmulatedCardAndSamId) {
  InstallFixture inst;
  fs::copy_file(CORVELLE_READER_TOOL, inst.reader() / "a.out");
  EmulatedReader emu({"--fingerprints", "--appended-address"}, inst.dir() / "emu.log");
  ASSERT_NE(emu.port(), "");
  emu.writeSettings(inst.reader(), std::string("timeout_ms = 1000\nphoto_decoder = ") +
                                       CORVELLE_TEST_DECODER + "\n");
  inst.writeConfig(R"({"serverPort":"0"})");
  auto proc = inst.start(true, {"CORVELLE_READER_SIM=0"});
  const auto port = testsupport::waitForListeningPort(*proc);
  ASSERT_NE(port, 0) << proc->stdoutText();
  ASSERT_TRUE(proc->waitForStdout("lib version=corvelle-reader " CORVELLE_VERSION ", server_version=" CORVELLE_VERSION "\n"))
      << proc->stdoutText();

  auto get = [&](const std::string& target) {
    auto c = HttpClient::connect("127.0.0.1", port, 30s);
    EXPECT_TRUE(c) << c.error();
    if (!c) return testsupport::HttpResponse{};
    auto r = c->roundTrip(httpRequest("GET", target));
    EXPECT_TRUE(r) << r.error();
    return r ? *r : testsupport::HttpResponse{};
  };

  const auto card = get("/api/ReadMsg");
  EXPECT_EQ(card.status, 200);
  Record v;
  ASSERT_TRUE(parseRecord(card.body, kCardKeys, &v)) << card.body;
  EXPECT_EQ(v["code"], "0");
  EXPECT_EQ(v["retcode"], "0x90");
  EXPECT_EQ(v["errmsg"], "");
  EXPECT_EQ(v["name"], "韩测试");
  EXPECT_EQ(v["sex"], "男");
  EXPECT_EQ(v["nation"], "回");
  EXPECT_EQ(v["born"], "19601122");
  EXPECT_EQ(v["address"], "模拟省仿真市新址路7号");  // the appended address is the current one
  EXPECT_EQ(v["cardno"], "990102196011220119");
  EXPECT_EQ(v["userlifee"], "长期");
  EXPECT_EQ(v["FpFingerName1"], "右手拇指");
  EXPECT_EQ(v["FpQuality2"], "64");
  EXPECT_EQ(v["photobase64"], testDecoderPhotoBase64());
  EXPECT_GT(v["frontImg"].size(), 400000u);  // the composed faces, Base64 of 428x270 BMPs
  EXPECT_GT(v["backImg"].size(), 400000u);

  const auto sam = get("/api/GetSAMID?callback=cb");
  EXPECT_EQ(sam.status, 200);
  ASSERT_TRUE(sam.body.starts_with("cb(") && sam.body.ends_with(");")) << sam.body;
  Record id;
  ASSERT_TRUE(parseRecord(std::string_view(sam.body).substr(3, sam.body.size() - 5), kResultKeys, &id))
      << sam.body;
  EXPECT_EQ(id["code"], "0");
  EXPECT_EQ(id["retmsg"], "98.02-20250110-0000004711-0000271828");

  // The service's options reach the reader: no photo asked, none decoded.
  const auto noPhoto = get("/api/ReadMsg?NoPhoto=1&waitTime=2");
  Record np;
  ASSERT_TRUE(parseRecord(noPhoto.body, kCardKeys, &np)) << noPhoto.body;
  EXPECT_EQ(np["code"], "0");
  EXPECT_EQ(np["photobase64"], "");
  EXPECT_EQ(np["name"], "韩测试");

  EXPECT_EQ(emu.requests(),
            (std::vector<std::string>{"11FF", "2001", "2002", "3010", "3003",  // card
                                      "11FF", "12FF",                          // SAM id
                                      "11FF", "2001", "2002", "3010", "3003"}));
}

// Processes working in the given directory, found through /proc: the
// shell the service runs ("cd ./reader/ && ./a.out ...") and the tool. (The
// working directory, not the program: under qemu-user the program of an
// ARM64 tool is qemu.)
int processesIn(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code ec2;
    const auto cwd = fs::read_symlink(e.path() / "cwd", ec2);
    if (!ec2 && cwd == dir) ++n;
  }
  return n;
}

// A page that gives up on a waiting read closes its connection: the service
// ends the tool (which lets go of the serial port at once), so the next
// operation on the same reader is served straight away instead of "busy" or
// a port still locked by the abandoned run.
TEST(ServiceOnEmulatedReader, AbandonedWaitingReadFreesTheReader) {
  InstallFixture inst;
  fs::copy_file(CORVELLE_READER_TOOL, inst.reader() / "a.out");
  EmulatedReader emu({"--card=none"}, inst.dir() / "emu.log");
  ASSERT_NE(emu.port(), "");
  emu.writeSettings(inst.reader(), "timeout_ms = 1000\n");
  inst.writeConfig(R"({"serverPort":"0"})");
  auto proc = inst.start(true, {"CORVELLE_READER_SIM=0"});
  const auto port = testsupport::waitForListeningPort(*proc);
  ASSERT_NE(port, 0) << proc->stdoutText();
  const fs::path readerDir = fs::canonical(inst.reader());

  {
    auto c = HttpClient::connect("127.0.0.1", port, 30s);
    ASSERT_TRUE(c) << c.error();
    ASSERT_FALSE(c->send(httpRequest("GET", "/api/ReadMsg?waitTime=30")));
    // The tool is waiting for a card.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (processesIn(readerDir) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_GE(processesIn(readerDir), 1);
    std::this_thread::sleep_for(500ms);
    c->close();
  }

  const auto t0 = std::chrono::steady_clock::now();
  testsupport::HttpResponse sam;
  do {
    auto c = HttpClient::connect("127.0.0.1", port, 10s);
    ASSERT_TRUE(c) << c.error();
    auto r = c->roundTrip(httpRequest("GET", "/api/GetSAMID"));
    ASSERT_TRUE(r) << r.error();
    sam = *r;
    if (sam.body.find("\"code\":\"-6\"") == std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() - t0 < 3s);
  Record id;
  ASSERT_TRUE(parseRecord(sam.body, kResultKeys, &id)) << sam.body;
  EXPECT_EQ(id["code"], "0") << sam.body;
  EXPECT_EQ(id["retmsg"], "98.02-20250110-0000004711-0000271828");
  EXPECT_EQ(processesIn(readerDir), 0);
  EXPECT_TRUE(proc->waitForStdout("[Info] 客户端已断开，读卡程序已结束: /api/ReadMsg ")) << proc->stdoutText();
}

}  // namespace
}  // namespace readertest
