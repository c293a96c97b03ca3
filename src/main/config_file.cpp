#include "main/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "gvar/gvar.h"
#include "json/json_reader.h"
#include "logging/log.h"

namespace app {
namespace {

std::string errnoText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::optional<logging::Error> notARegularFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return logging::Error(errnoText("stat", gvar::CONFIG_JSON, errno));
  if (S_ISREG(st.st_mode)) return std::nullopt;
  return logging::Error("open " + gvar::CONFIG_JSON + ": not a regular file");
}

// Creates the file when missing and writes the empty configuration at its start.
ConfigResult createDefault() {
  ConfigResult r;
  const int fd = ::open(gvar::CONFIG_JSON.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0640);
  if (fd < 0) {
    r.error = logging::Error(errnoText("open", gvar::CONFIG_JSON, errno));
    return r;
  }
  if (auto notRegular = notARegularFile(fd)) {
    ::close(fd);
    r.error = std::move(notRegular);
    return r;
  }
  const std::string_view text = kEmptyConfigText;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.error = logging::Error(errnoText("write", gvar::CONFIG_JSON, n < 0 ? errno : EIO));
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return r;
}

}  // namespace

ConfigResult loadConfig() {
  // Non-blocking, so that opening a FIFO does not wait for a writer; only a
  // regular file (after following links) is read, anything else is left as it
  // is and counts as a file that cannot be read.
  const int fd = ::open(gvar::CONFIG_JSON.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return createDefault();
  if (auto notRegular = notARegularFile(fd)) {
    ::close(fd);
    ConfigResult r;
    r.error = std::move(notRegular);
    return r;
  }

  // A read failure ends reading; what was read so far is decoded.
  std::string text;
  size_t cap = 512;
  for (;;) {
    if (text.size() == cap) cap *= 2;
    const size_t have = text.size();
    text.resize(cap);
    const ssize_t n = ::read(fd, text.data() + have, cap - have);
    if (n < 0 && errno == EINTR) {
      text.resize(have);
      continue;
    }
    text.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n <= 0) break;
  }
  ::close(fd);

  ConfigResult r;
  const std::array<json::StringField, 5> fields{{{"serverPort", &r.config.ServerPort},
                                                 {"listenAddress", &r.config.ListenAddress},
                                                 {"allowedOrigins", &r.config.AllowedOrigins},
                                                 {"allowedHosts", &r.config.AllowedHosts},
                                                 {"auditLog", &r.config.AuditLog}}};
  if (auto decoded = json::decodeStringFields(text, fields); !decoded) {
    r.error = logging::Error(decoded.error().message);
    // Keep the operator's text for repair; the next start creates the file anew.
    const std::string bad = gvar::CONFIG_JSON + kBadConfigSuffix;
    if (::rename(gvar::CONFIG_JSON.c_str(), bad.c_str()) == 0) {
      r.badFile = BadConfigFile::Kept;
    } else {
      r.badFile = BadConfigFile::NotKept;
      r.keepError = logging::Error(errnoText("rename", gvar::CONFIG_JSON, errno));
    }
  }
  return r;
}

ConfigResult getConfig() {
  ConfigResult r = loadConfig();
  if (r.error) {
    (void)logErrorf("读取配置文件%s错误，Err=%s", gvar::CONFIG_JSON, *r.error);
    const std::string bad = gvar::CONFIG_JSON + kBadConfigSuffix;
    if (r.badFile == BadConfigFile::Kept) {
      (void)logErrorf("无法解析的配置文件已另存为%s，下次启动将重新生成%s", bad, gvar::CONFIG_JSON);
    } else if (r.badFile == BadConfigFile::NotKept) {
      (void)logErrorf("无法将%s另存为%s，文件保持不变，Err=%s", gvar::CONFIG_JSON, bad, *r.keepError);
    }
    return r;
  }
  if (r.config.ServerPort.empty()) {
    (void)logErrorf("%s读取配置失败:%s为空", gvar::CONFIG_JSON, "ServerPort");
    r.error = logging::Error("empty err");
  }
  return r;
}

}  // namespace app
