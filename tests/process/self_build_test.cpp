// The readiness check at start-up: the tool found at once, built from the
// bundled inputs, or not buildable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "http_client.h"
#include "install_fixture.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

std::vector<LogLine> logOf(ChildProcess& p) { return logLines(p.stdoutText()); }

// Index of the first log line with this level and message, or -1.
int indexOf(const std::vector<LogLine>& lines, const std::string& level, const std::string& message, int from = 0) {
  for (int i = from; i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].level == level && lines[i].message == message) return i;
  }
  return -1;
}

}  // namespace

TEST(SelfBuild, NothingToBuildFromFails) {
  InstallFixture inst;
  inst.writeConfig(R"({"serverPort":"0"})");
  auto p = inst.start(false);
  EXPECT_EQ(p->waitExit(60s), 0);
  const std::string out = p->stdoutText();
  const auto lines = logOf(*p);
  // Each step: its failure at Error, then an empty Info line.
  int at = indexOf(lines, "Error", "exit status 2");
  ASSERT_GE(at, 0) << out;
  EXPECT_EQ(lines[at + 1].level, "Info");
  EXPECT_EQ(lines[at + 1].message, "");
  EXPECT_EQ(lines[at + 2].level, "Error");
  EXPECT_EQ(lines[at + 2].message, "exit status 1");  // cd libusb-1.0.22 fails
  EXPECT_EQ(lines[at + 3].message, "");
  EXPECT_EQ(lines[at + 4].level, "Error");
  EXPECT_EQ(lines[at + 4].message, "exit status 2");  // make finds no makefile
  EXPECT_EQ(lines[at + 5].message, "");
  EXPECT_EQ(lines[at + 6].level, "Error");
  EXPECT_EQ(lines[at + 6].message, "编译程序错误，请检查");
  EXPECT_EQ(static_cast<int>(lines.size()), at + 7);
  EXPECT_TRUE(out.ends_with("请输入回车继续...")) << out;
  EXPECT_EQ(out.find("http server started"), std::string::npos);
}

TEST(SelfBuild, DirectoryNamedLikeTheToolCountsAsTheTool) {
  InstallFixture inst;
  fs::create_directories(inst.reader() / "a.out");
  inst.writeConfig(R"({"serverPort":"no-such-port"})");
  auto p = inst.start();
  ASSERT_TRUE(p->waitForStdout("service stop!"));
  const auto lines = logOf(*p);
  // No build step ran; the version query fails on the directory.
  EXPECT_EQ(indexOf(lines, "Error", "编译程序错误，请检查"), -1);
  EXPECT_GE(indexOf(lines, "Error", "exit status 126"), 0);
  EXPECT_GE(indexOf(lines, "Info", "corvellewebapi读卡服务，lib version=, server_version=" CORVELLE_VERSION), 0);
}

// With the bundled inputs in place the three steps build the tool, each
// step's output is logged, and the service then serves the simulated card.
TEST(SelfBuild, BuildsTheToolFromTheBundledInputs) {
  InstallFixture inst;
  for (const auto& e : fs::directory_iterator(READER_SOURCE_DIR)) {
    const auto name = e.path().filename().string();
    if (name == "makefile" || name == "readers.list" || name.ends_with(".c") || name.ends_with(".h"))
      fs::copy_file(e.path(), inst.reader() / name);
  }
  // The version file the install puts beside the sources.
  fs::copy_file(READER_VERSION_MK, inst.reader() / "version.mk");
  const std::string script = std::string(STANDIN_SCRIPT) + " " + inst.dir().string() + " >/dev/null";
  ASSERT_EQ(std::system(script.c_str()), 0);
  ASSERT_TRUE(fs::exists(inst.dir() / "libusb-1.0.22.tar.bz2"));
  writeFile(inst.reader() / "simulate", "");
  inst.writeConfig(R"({"serverPort":"0"})");

  auto p = inst.start();
  const auto port = waitForListeningPort(*p, 240s);
  ASSERT_NE(port, 0) << p->stdoutText();
  EXPECT_TRUE(fs::exists(inst.reader() / "a.out"));
  EXPECT_TRUE(fs::exists(inst.reader() / "libusb-1.0.a"));

  // The steps' outputs, each one Info message (spanning several lines). The
  // start line does not go through the log: wait for the banner too.
  ASSERT_TRUE(p->waitForStdout("lib version=corvelle-reader " CORVELLE_VERSION ", server_version=" CORVELLE_VERSION "\n"));
  const std::string out = p->stdoutText();
  EXPECT_NE(out.find("[Info] libusb-1.0.22/\nlibusb-1.0.22/README\n"), std::string::npos) << out;  // tar's listing
  EXPECT_NE(out.find("install/lib/libusb-1.0.a"), std::string::npos) << out;            // make install
  EXPECT_EQ(out.find("编译程序错误"), std::string::npos);
  EXPECT_EQ(out.find("[Error] exit status"), std::string::npos) << out;

  auto c = HttpClient::connect("127.0.0.1", port);
  ASSERT_TRUE(c);
  auto r = c->roundTrip(httpRequest("GET", "/api/ReadMsg?NoPhoto=1"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->body.starts_with(R"({"code":"0","retcode":"0x90",)")) << r->body.substr(0, 200);
  EXPECT_NE(r->body.find(R"("cardno":"990101199003070023")"), std::string::npos) << r->body.substr(0, 600);
  EXPECT_NE(r->body.find(R"("photobase64":"")"), std::string::npos);
}
