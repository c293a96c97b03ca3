#include "main/service_manager.h"

#include <algorithm>
#include <thread>

#include "service/core/systemd_notify.h"

namespace app {

namespace systemd = service::systemd;

std::string configFailureStatus(const ConfigResult& result) {
  const std::string name = "config.json";
  switch (result.badFile) {
    case BadConfigFile::Kept:
      return name + " cannot be decoded: kept as " + name + kBadConfigSuffix;
    case BadConfigFile::NotKept:
      return name + " cannot be decoded and cannot be set aside: " + (result.keepError ? result.keepError->message() : "");
    case BadConfigFile::None:
      break;
  }
  if (result.error && result.error->message() != "empty err") {
    return name + " cannot be used: " + result.error->message();
  }
  return name + ": serverPort is empty";
}

int startupFailed(std::string_view status, int code) {
  if (!systemd::underServiceManager()) return 0;
  (void)systemd::notify("STATUS=" + std::string(status));
  return code;
}

void restartPause(std::chrono::seconds pause) {
  const auto timeout = systemd::watchdogTimeout();
  if (!timeout || !systemd::underServiceManager()) {
    std::this_thread::sleep_for(pause);
    return;
  }
  const auto every = std::max<std::chrono::steady_clock::duration>(*timeout / 4, std::chrono::milliseconds(1));
  const auto end = std::chrono::steady_clock::now() + pause;
  for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
    (void)systemd::notify("WATCHDOG=1");
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(every, end - now));
  }
}

}  // namespace app
