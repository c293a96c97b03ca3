#include "emulator_process.h"

#include <openssl/evp.h>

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
  // The emulator prints its terminal once it is ready; under qemu on a busy
  // machine its start alone can take seconds.
  if (auto at = proc_->waitForStdout("\n", std::chrono::seconds(60))) {
    port_ = proc_->stdoutText().substr(0, *at);
  }
}

EmulatedReader::~EmulatedReader() = default;  // ChildProcess kills and reaps

std::vector<std::string> EmulatedReader::requests() const {
  return testsupport::splitLines(testsupport::readFile(log_));
}

std::string testDecoderPhotoBase64() {
  const unsigned char bmp[70] = {
      'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0,
      0, 0, 1, 0, 24, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0,
      0, 0, 0, 0, 0, 0, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00,
      0, 0};
  std::string out(4 * ((sizeof bmp + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bmp, sizeof bmp);
  out.resize(static_cast<size_t>(n));
  return out;
}

void EmulatedReader::writeSettings(const std::filesystem::path& dir, const std::string& extra) const {
  testsupport::writeFile(dir / "reader.conf", "port = " + port_ + "\n" + extra);
}

}  // namespace readertest
