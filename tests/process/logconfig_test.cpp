// The installed service with a log configuration file in config/logconfig.xml:
// a valid one changes the lines (levels, format, a file beside the console);
// an invalid one leaves the default lines exactly as without any file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "install_fixture.h"

using namespace testsupport;

namespace {

const std::string kPrompt = "请输入回车继续...";

// Runs the service to its start-up failure (no config.json, standard input at
// its end) and returns its standard output.
std::string runToExit(InstallFixture& inst) {
  auto p = inst.start(/*stdinPipe=*/false);
  EXPECT_EQ(p->waitExit(), 0);
  EXPECT_EQ(p->stderrText(), "");
  return p->stdoutText();
}

void writeLogConfig(InstallFixture& inst, std::string_view xml) {
  writeFile(inst.dir() / "config" / "logconfig.xml", xml);
}

std::string withoutStamps(const std::string& text) {
  static const std::regex ns("^[0-9]{19,} \\[", std::regex::multiline);
  return std::regex_replace(text, ns, "N [");
}

}  // namespace

TEST(LogConfigFile, ErrorsToAFileAndEveryLevelToTheConsoleInAnotherFormat) {
  InstallFixture inst;
  inst.installFakeTool();
  writeLogConfig(inst, R"(<?xml version="1.0" encoding="UTF-8"?>
<logconfig type="asyncloop">
  <formats>
    <format id="console" format="%l|%Msg%n"/>
  </formats>
  <outputs formatid="console">
    <console/>
    <filter levels="error">
      <file path="logs/errors.log" formatid="std:fast"/>
    </filter>
  </outputs>
</logconfig>
)");
  const std::string out = runToExit(inst);
  EXPECT_EQ(out,
            "t|log trace level\n"
            "i|start!\n"
            "e|config/config.json读取配置失败:ServerPort为空\n"
            "e|程序退出!\n" +
                kPrompt);
  const std::string errors = readFile(inst.dir() / "logs" / "errors.log");
  static const std::regex fast(
      "[0-9]{19,} e config/config.json读取配置失败:ServerPort为空\n[0-9]{19,} e 程序退出!\n");
  EXPECT_TRUE(std::regex_match(errors, fast)) << errors;
}

TEST(LogConfigFile, LevelsOfTheConfigurationApply) {
  InstallFixture inst;
  inst.installFakeTool();
  writeLogConfig(inst, R"(<logconfig minlevel="info"/>)");
  EXPECT_EQ(withoutStamps(runToExit(inst)),
            "N [Info] start!\n"
            "N [Error] config/config.json读取配置失败:ServerPort为空\n"
            "N [Error] 程序退出!\n" +
                kPrompt);
}

TEST(LogConfigFile, AnInvalidConfigurationLeavesTheDefaultLines) {
  InstallFixture without;
  without.installFakeTool();
  const std::string reference = withoutStamps(runToExit(without));
  ASSERT_NE(reference.find("N [Trace] log trace level\nN [Info] start!\n"), std::string::npos)
      << reference;
  for (const char* xml : {
           "<logconfig minlevel=\"error\"><outputs><console/><rollingfile/></outputs></logconfig>",
           "<logconfig levels=\"off\">",
           "<logconfig><outputs><file path=\"logs/x.log\"/><custom name=\"r\"/></outputs></logconfig>",
       }) {
    InstallFixture inst;
    inst.installFakeTool();
    writeLogConfig(inst, xml);
    EXPECT_EQ(withoutStamps(runToExit(inst)), reference) << xml;
    EXPECT_FALSE(std::filesystem::exists(inst.dir() / "logs")) << xml;
  }
}

// Under systemd the journal's stream is named by JOURNAL_STREAM: the service's
// console lines then begin with their syslog priority. The shell puts the
// device and inode of its standard output (the test's pipe) there first.
TEST(LogConfigFile, ConsoleLinesCarryTheirPriorityUnderTheJournal) {
  for (bool withLogConfig : {false, true}) {
    SCOPED_TRACE(withLogConfig);
    InstallFixture inst;
    inst.installFakeTool();
    if (withLogConfig)
      writeLogConfig(inst, R"(<logconfig><outputs formatid="m"><console/></outputs>)"
                           R"(<formats><format id="m" format="%Msg%n"/></formats></logconfig>)");
    ChildProcess::Options o;
    o.exe = "/bin/sh";
    o.args = {"-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec \"$0\"", CORVELLE_BINARY};
    o.cwd = inst.dir();
    o.stdinPipe = false;
    ChildProcess p(std::move(o));
    EXPECT_EQ(p.waitExit(), 0);
    static const std::regex ns("[0-9]{19,} \\[");
    const std::string out = std::regex_replace(p.stdoutText(), ns, "N [");
    const std::string lines = withLogConfig ? "<7>log trace level\n"
                                              "<6>start!\n"
                                              "<3>config/config.json读取配置失败:ServerPort为空\n"
                                              "<3>程序退出!\n"
                                            : "<7>N [Trace] log trace level\n"
                                              "<6>N [Info] start!\n"
                                              "<3>N [Error] config/config.json读取配置失败:ServerPort为空\n"
                                              "<3>N [Error] 程序退出!\n";
    EXPECT_EQ(out, lines + kPrompt);
  }
}

// What killed the service before "start!" or held it for ever now leaves it
// starting: a buffer larger than memory loads (it grows as lines arrive), and a
// FIFO in the configuration's place is refused at once (the default lines stay).
TEST(LogConfigFile, HugeBufferAndFifoDoNotStopTheStart) {
  {
    InstallFixture inst;
    inst.installFakeTool();
    writeLogConfig(inst, R"(<logconfig><outputs formatid="m"><buffered size="100000000000"><console/></buffered>)"
                         R"(</outputs><formats><format id="m" format="%l|%Msg%n"/></formats></logconfig>)");
    EXPECT_EQ(runToExit(inst), "t|log trace level\ni|start!\ne|config/config.json读取配置失败:ServerPort为空\n"
                               "e|程序退出!\n" +
                                   kPrompt);
  }
  {
    InstallFixture inst;
    inst.installFakeTool();
    ASSERT_EQ(::mkfifo((inst.dir() / "config" / "logconfig.xml").c_str(), 0600), 0);
    auto p = inst.start(/*stdinPipe=*/false);
    const auto status = p->waitExit(10s);
    EXPECT_EQ(status, 0);
    EXPECT_NE(withoutStamps(p->stdoutText()).find("N [Trace] log trace level\nN [Info] start!\n"), std::string::npos)
        << p->stdoutText();
  }
}
