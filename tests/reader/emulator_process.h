// EmulatedReader: the emulated SAM reader (sam_emulator) running on a
// pseudo-terminal for one test, and the reader tool's settings file pointing
// at it. The emulator logs every request it handled ("CCPP" per line).
// testDecoderPhotoBase64: the photo the test decoder plug-in returns.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"

namespace readertest {

class EmulatedReader {
 public:
  // Starts the emulator with these options (see sam_emulator.c); its request
  // log goes to logFile.
  EmulatedReader(const std::vector<std::string>& options, std::filesystem::path logFile);
  ~EmulatedReader();

  // The terminal side, e.g. /dev/pts/3; empty when the emulator did not start.
  const std::string& port() const { return port_; }
  // The requests handled so far, in order.
  std::vector<std::string> requests() const;

  // Writes reader.conf into dir: port = this emulator's port, then extra lines.
  void writeSettings(const std::filesystem::path& dir, const std::string& extra = "") const;

 private:
  std::unique_ptr<testsupport::ChildProcess> proc_;
  std::filesystem::path log_;
  std::string port_;
};

// The test plug-in's fixed 2x2 BMP (emu/test_photo_decoder.c), Base64-encoded
// as the tool reports a photo.
std::string testDecoderPhotoBase64();

}  // namespace readertest
