// TempDir: a fresh directory under $TMPDIR (or /tmp), removed with its
// contents when the object goes away.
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

// Writes a whole file (creating parent directories) and sets its mode.
void writeFile(const std::filesystem::path& p, std::string_view content, unsigned mode = 0644);
std::string readFile(const std::filesystem::path& p);

}  // namespace testsupport
