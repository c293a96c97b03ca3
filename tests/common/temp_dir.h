// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with its
// contents when the object goes away. writeFile/readFile: whole files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes a whole file (creating parent directories) and sets its mode;
// throws std::runtime_error when that fails.
void writeFile(const std::filesystem::path& p, std::string_view content, unsigned mode = 0644);
// The whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);

}  // namespace testsupport
