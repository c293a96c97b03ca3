// The configuration file decoder on arbitrary file contents, through
// loadConfig in a scratch installation directory. Properties: a text that is
// not valid JSON always fails; a failing decode moves the file, byte for byte,
// to config.json.bad and a good one keeps it unchanged; the settings read are
// valid UTF-8, and written back as a configuration they read back the same.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "main/config_file.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const char* kPath = "config/config.json";
const char* kBadPath = "config/config.json.bad";

void writeConfig(std::string_view text) {
  const int fd = ::open(kPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0);
  check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  ::close(fd);
}

std::string readConfig(const char* path = kPath) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The configuration path is relative to the working directory: each input
// runs inside a scratch installation directory, and libFuzzer's own relative
// paths (corpus, artifacts) see the original working directory in between.
int scratchDir = -1;
int originalDir = -1;

struct InScratch {
  InScratch() { check(::fchdir(scratchDir) == 0); }
  ~InScratch() { check(::fchdir(originalDir) == 0); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/config-fuzz-XXXXXX";
  check(::mkdtemp(dir) != nullptr);
  originalDir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  scratchDir = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(originalDir >= 0 && scratchDir >= 0);
  check(::mkdirat(scratchDir, "config", 0755) == 0);
  static std::string path = dir;
  std::atexit([] {
    ::unlink((path + "/" + kPath).c_str());
    ::unlink((path + "/" + kBadPath).c_str());
    ::rmdir((path + "/config").c_str());
    ::rmdir(path.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InScratch scratch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  writeConfig(text);
  const app::ConfigResult r = app::loadConfig();
  struct stat st {};
  const bool kept = ::stat(kPath, &st) == 0;
  if (r.error) {
    check(!kept && r.badFile == app::BadConfigFile::Kept && readConfig(kBadPath) == text);
    ::unlink(kBadPath);
    return 0;
  }
  check(json::isValidJson(text));
  check(kept && readConfig() == text);
  const service::Config& c = r.config;
  check(fuzzsupport::isUtf8(c.ServerPort) && fuzzsupport::isUtf8(c.ListenAddress) &&
        fuzzsupport::isUtf8(c.AllowedOrigins));

  std::string written;
  const std::array<json::Member, 3> members{json::Member{"serverPort", c.ServerPort},
                                            json::Member{"listenAddress", c.ListenAddress},
                                            json::Member{"allowedOrigins", c.AllowedOrigins}};
  json::appendStringObject(written, members, size % 2 == 1);
  writeConfig(written);
  const app::ConfigResult back = app::loadConfig();
  check(!back.error && back.config.ServerPort == c.ServerPort && back.config.ListenAddress == c.ListenAddress &&
        back.config.AllowedOrigins == c.AllowedOrigins);
  ::unlink(kPath);
  return 0;
}
