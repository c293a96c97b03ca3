// Start-up of the installed binary in a temporary installation directory:
// the configuration file's life cycle, the Enter prompt, the banner and the
// descriptors the reader tool inherits.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "install_fixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const std::string kPrompt = "请输入回车继续...";
const std::string kUdevLine = "/etc/udev/rules.d/99_corvelleReader.rules文件不存在，请检查";

bool udevRulePresent() { return ::access("/etc/udev/rules.d/99_corvelleReader.rules", F_OK) == 0; }

std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> m;
  for (const auto& l : logLines(out)) m.push_back(l.level + " " + l.message);
  return m;
}

// Runs the service with standard input at its end, so that it does not wait
// for Enter, and returns its log messages; the run must end with status 0.
std::vector<std::string> runToExit(InstallFixture& inst) {
  auto p = inst.start(/*stdinPipe=*/false);
  EXPECT_EQ(p->waitExit(), 0);
  return messages(p->stdoutText());
}

mode_t currentUmask() {
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

}  // namespace

TEST(Startup, FirstStartCreatesConfigAndWaitsForEnter) {
  InstallFixture inst;
  inst.installFakeTool();
  auto p = inst.start();
  ASSERT_TRUE(p->waitForStdout(kPrompt));
  const std::string out = p->stdoutText();
  EXPECT_EQ(messages(out), (std::vector<std::string>{
                               "Trace log trace level",
                               "Info start!",
                               "Error config/config.json读取配置失败:ServerPort为空",
                               "Error 程序退出!",
                           }));
  // The prompt comes last, with no line end.
  EXPECT_EQ(out.substr(out.size() - kPrompt.size()), kPrompt);

  const auto cfg = inst.dir() / "config" / "config.json";
  EXPECT_EQ(readFile(cfg), R"({"serverPort":""})");
  struct stat st;
  ASSERT_EQ(::stat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~currentUmask());  // no execute bit

  // A non-empty line does not end the wait; an empty one (CR LF) does.
  p->writeStdin("not yet\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(p->running());
  p->writeStdin("\r\n");
  EXPECT_EQ(p->waitExit(), 0);
}

TEST(Startup, MissingConfigDirectoryFailsWithoutCreatingIt) {
  InstallFixture inst;
  std::filesystem::remove_all(inst.dir() / "config");
  const auto m = runToExit(inst);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_TRUE(m[2].starts_with("Error 读取配置文件config/config.json错误，Err=")) << m[2];
  EXPECT_GT(m[2].size(), std::string("Error 读取配置文件config/config.json错误，Err=").size());
  EXPECT_EQ(m[3], "Error 程序退出!");
  EXPECT_FALSE(std::filesystem::exists(inst.dir() / "config"));
}

// A file that cannot be decoded is kept as config.json.bad, byte for byte,
// replacing an older one; the next start creates the empty configuration.
TEST(Startup, UndecodableConfigIsKeptAsBad) {
  const std::string keptLine =
      "Error 无法解析的配置文件已另存为config/config.json.bad，下次启动将重新生成config/config.json";
  const std::vector<std::string> bad = {
      "",                                           // empty
      "\xEF\xBB\xBF{\"serverPort\":\"1\"}",          // byte-order mark
      R"({"serverPort":8899})",                     // number
      R"(["8899"])",                                // not an object
      R"({"serverPort":"1"} x)",                    // trailing text
      "{\"serverPort\":\"23817\",}\n",               // a typo: trailing comma
      R"({"serverPort":"1","listenAddress":["::1"]})",             // a list where a text belongs
      R"({"serverPort":"1","allowedOrigins":{"a":"https://x"}})",  // an object where a text belongs
      std::string("{\"serverPort\":\"\xff") + std::string(1, '\0') + "\r\n",  // bytes that are not text
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    InstallFixture inst;
    inst.writeConfig(text);
    writeFile(inst.dir() / "config" / "config.json.bad", "an older one");
    auto p = inst.start(/*stdinPipe=*/false);
    EXPECT_EQ(p->waitExit(), 0);
    const std::string out = p->stdoutText();
    const auto m = messages(out);
    ASSERT_EQ(m.size(), 5u) << out;
    EXPECT_TRUE(m[2].starts_with("Error 读取配置文件config/config.json错误，Err=")) << m[2];
    EXPECT_EQ(m[3], keptLine);
    EXPECT_EQ(m[4], "Error 程序退出!");
    EXPECT_TRUE(out.ends_with(kPrompt));
    EXPECT_FALSE(std::filesystem::exists(inst.dir() / "config" / "config.json"));
    EXPECT_EQ(readFile(inst.dir() / "config" / "config.json.bad"), text);

    // The next start creates the 17-byte file and leaves the kept one alone.
    EXPECT_EQ(runToExit(inst)[2], "Error config/config.json读取配置失败:ServerPort为空");
    EXPECT_EQ(readFile(inst.dir() / "config" / "config.json"), R"({"serverPort":""})");
    EXPECT_EQ(readFile(inst.dir() / "config" / "config.json.bad"), text);
  }
}

// A configuration that does not start the service stays where it is, byte
// for byte: a decodable one without a port (the optional members are texts
// and take no part in the emptiness check), and an undecodable one that
// cannot be kept as config.json.bad (a directory is in its place).
TEST(Startup, ConfigThatDoesNotStartTheServiceStays) {
  const std::string noPort = "Error config/config.json读取配置失败:ServerPort为空";
  const std::string exits = "Error 程序退出!";
  struct Case {
    const char* what;
    std::string text;
    bool badIsADirectory;
    // The messages from the third on (after the trace and start lines); one
    // that ends in "…" is a prefix (the system's error text follows).
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"optional members without a port", R"({"listenAddress":"127.0.0.1","allowedOrigins":"null"})", false,
       {noPort, exits}},
      {"optional members empty or null", R"({"serverPort":"","listenAddress":"","allowedOrigins":null})", false,
       {noPort, exits}},
      {"null", "null", false, {noPort, exits}},
      {"a null port", R"({"serverPort":null})", false, {noPort, exits}},
      {"other members only", R"({"other":"x"})", false, {noPort, exits}},
      {"the last of two ports is empty", R"({"serverPort":"1","serverPort":""})", false, {noPort, exits}},
      {"undecodable, cannot be kept", "{,}", true,
       {"Error 读取配置文件config/config.json错误，Err=…",
        "Error 无法将config/config.json另存为config/config.json.bad，文件保持不变，Err=rename config/config.json: …",
        exits}},
  };
  const std::string ellipsis = "…";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    InstallFixture inst;
    inst.writeConfig(tc.text);
    if (tc.badIsADirectory) std::filesystem::create_directories(inst.dir() / "config" / "config.json.bad" / "x");
    const auto m = runToExit(inst);
    ASSERT_EQ(m.size(), 2 + tc.lines.size()) << ::testing::PrintToString(m);
    for (std::size_t i = 0; i < tc.lines.size(); ++i) {
      const std::string& want = tc.lines[i];
      if (want.ends_with(ellipsis)) {
        const std::string prefix = want.substr(0, want.size() - ellipsis.size());
        EXPECT_TRUE(m[2 + i].starts_with(prefix) && m[2 + i].size() > prefix.size()) << m[2 + i];
      } else {
        EXPECT_EQ(m[2 + i], want);
      }
    }
    EXPECT_EQ(readFile(inst.dir() / "config" / "config.json"), tc.text);
  }
}

// A port that is no number passes the check, the server cannot listen, and
// the supervision loop logs the run's end.
TEST(Startup, UnusablePortRunsTheEntryAndStops) {
  InstallFixture inst;
  inst.installFakeTool("v9\n");
  inst.writeConfig("\n\t{\"SERVERPORT\" : \"no-such-port\"}  \r\n");
  auto p = inst.start();
  ASSERT_TRUE(p->waitForStdout("service stop!"));
  const std::string out = p->stdoutText();
  EXPECT_EQ(out.find("http server started"), std::string::npos);
  // The version's line feed stays inside the banner message.
  EXPECT_NE(out.find("] corvellewebapi读卡服务，lib version=v9\n, server_version=" CORVELLE_VERSION "\n"), std::string::npos)
      << out;
  const auto m = messages(out);
  const auto stop = std::find(m.begin(), m.end(), "Info service stop!");
  ASSERT_NE(stop, m.end());
  EXPECT_EQ(*(stop - 1), "Info error:<nil>");
  const bool warned = std::find(m.begin(), m.end(), "Error " + kUdevLine) != m.end();
  EXPECT_EQ(warned, !udevRulePresent());
  // Between "start!" and the readiness check: one line per non-loopback IPv4 address.
  static const std::regex ipv4(R"(^Info ([0-9]{1,3})\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$)");
  for (size_t i = 2; i < m.size() && std::regex_match(m[i], ipv4); ++i) {
    EXPECT_FALSE(m[i].starts_with("Info 127.")) << m[i];
  }
  EXPECT_TRUE(p->running());
  EXPECT_EQ(readFile(inst.reader() / "args.log"), "[-v]\n");
}

TEST(Startup, FailedVersionQueryGivesEmptyVersion) {
  InstallFixture inst;
  inst.installFakeTool("ignored");
  inst.readerFile("vexit.txt", "3");
  inst.writeConfig(R"({"serverPort":"no-such-port"})");
  auto p = inst.start();
  ASSERT_TRUE(p->waitForStdout("service stop!"));
  const auto m = messages(p->stdoutText());
  const auto banner = std::find(m.begin(), m.end(), "Info corvellewebapi读卡服务，lib version=, server_version=" CORVELLE_VERSION);
  ASSERT_NE(banner, m.end());
  EXPECT_EQ(*(banner - 1), "Error exit status 3");
}

// The reader tool inherits standard input, output and error only.
TEST(Startup, ReaderToolInheritsOnlyStandardDescriptors) {
  InstallFixture inst;
  std::filesystem::copy_file(FDLIST_TOOL, inst.reader() / "a.out");
  inst.writeConfig(R"({"serverPort":"no-such-port"})");
  auto p = inst.start();
  ASSERT_TRUE(p->waitForStdout("service stop!"));
  EXPECT_NE(p->stdoutText().find("] corvellewebapi读卡服务，lib version=0 1 2, server_version=" CORVELLE_VERSION "\n"),
            std::string::npos)
      << p->stdoutText();
}

// The supervision loop starts the service entry again 10 seconds after each
// stop, version query and banner included.
TEST(Startup, ServiceEntryRestartsEveryTenSeconds) {
  InstallFixture inst;
  inst.installFakeTool("v1");
  inst.writeConfig(R"({"serverPort":"no-such-port"})");
  auto p = inst.start();
  const auto first = p->waitForStdout("service stop!");
  ASSERT_TRUE(first);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(p->waitForStdout("service stop!", 15s, *first + 1));
  const auto gap = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(gap, 9500ms);
  EXPECT_LE(gap, 13s);
  EXPECT_EQ(readFile(inst.reader() / "args.log"), "[-v]\n[-v]\n");
  const auto m = messages(p->stdoutText());
  EXPECT_EQ(std::count(m.begin(), m.end(), "Info corvellewebapi读卡服务，lib version=v1, server_version=" CORVELLE_VERSION), 2);
  EXPECT_EQ(std::count(m.begin(), m.end(), "Info error:<nil>"), 2);
}

// The soft limit on open files is raised to the hard limit at start; the
// reader tool inherits the raised limit.
TEST(Startup, OpenFileLimitIsRaised) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower the soft one";
  InstallFixture inst;
  writeFile(inst.reader() / "a.out", "#!/bin/bash\nprintf '%s/%s' \"$(ulimit -Sn)\" \"$(ulimit -Hn)\"\n", 0755);
  inst.writeConfig(R"({"serverPort":"no-such-port"})");
  rlimit low = saved;
  low.rlim_cur = 50;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto p = inst.start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(p->waitForStdout("service stop!"));
  const std::string hard = saved.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(saved.rlim_max);
  EXPECT_NE(p->stdoutText().find("lib version=" + hard + "/" + hard + ","), std::string::npos) << p->stdoutText();
}
