// The readiness check at start-up: the tool found at once, built from the
// bundled inputs, or not buildable.
#include <gtest/gtest.h>

#include <filesystem>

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
  EXPECT_GE(indexOf(lines, "Info", "corvellewebapi读卡服务，lib version=, server_version=1.0.0"), 0);
}
