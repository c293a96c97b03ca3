#include "install_fixture.h"

#include <regex>

namespace testsupport {

InstallFixture::InstallFixture() {
  std::filesystem::create_directories(dir() / "config");
  std::filesystem::create_directories(dir() / "reader");
}

void InstallFixture::writeConfig(std::string_view text) { writeFile(dir() / "config" / "config.json", text); }

void InstallFixture::installFakeTool(std::string_view version) {
  writeFile(reader() / "a.out", kFakeTool, 0755);
  writeFile(reader() / "version.txt", version);
}

void InstallFixture::readerFile(const std::string& name, std::string_view content) {
  writeFile(reader() / name, content);
}

std::unique_ptr<ChildProcess> InstallFixture::start(bool stdinPipe, std::vector<std::string> env) {
  ChildProcess::Options o;
  o.exe = CORVELLE_BINARY;
  o.cwd = dir();
  o.env = std::move(env);
  o.stdinPipe = stdinPipe;
  return std::make_unique<ChildProcess>(std::move(o));
}

std::uint16_t waitForListeningPort(ChildProcess& p, std::chrono::milliseconds timeout) {
  static const std::regex re(R"(http server started on \[::\]:([0-9]+)\n)");
  const auto at = p.waitForStdout("http server started on ", timeout);
  if (!at || !p.waitForStdout("\n", timeout, *at)) return 0;
  std::smatch m;
  const std::string out = p.stdoutText();
  if (!std::regex_search(out, m, re)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1]));
}

std::vector<LogLine> logLines(const std::string& output) {
  std::vector<LogLine> out;
  for (const auto& line : splitLines(output)) {
    if (auto l = parseLogLine(line)) out.push_back(*l);
  }
  return out;
}

}  // namespace testsupport
