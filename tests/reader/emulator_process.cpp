#include "emulator_process.h"

#include "temp_dir.h"

namespace readertest {

EmulatedReader::EmulatedReader(const std::vector<std::string>& options,
                               std::filesystem::path logFile)
    : log_(std::move(logFile)) {
  testsupport::ChildProcess::Options o;
  o.exe = CORVELLE_SAM_EMULATOR;
  o.args = options;
  o.args.push_back("--log=" + log_.string());
  o.cwd = std::filesystem::current_path();
  o.stdinPipe = true;  // the emulator ends when the test closes it
  proc_ = std::make_unique<testsupport::ChildProcess>(std::move(o));
  if (auto at = proc_->waitForStdout("\n", std::chrono::seconds(10))) {
    port_ = proc_->stdoutText().substr(0, *at);
  }
}

EmulatedReader::~EmulatedReader() = default;  // ChildProcess kills and reaps

std::vector<std::string> EmulatedReader::requests() const {
  return testsupport::splitLines(testsupport::readFile(log_));
}

void EmulatedReader::writeSettings(const std::filesystem::path& dir, const std::string& extra) const {
  testsupport::writeFile(dir / "reader.conf", "port = " + port_ + "\n" + extra);
}

}  // namespace readertest
