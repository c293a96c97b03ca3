#include "service/core/readiness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/log.h"
#include "service/core/exec_command.h"

namespace service {

bool Exists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

namespace {

bool onPath(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + std::string(program);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> buildBlockedUnderUnit() {
  if (std::getenv("NOTIFY_SOCKET") == nullptr && std::getenv("INVOCATION_ID") == nullptr) return std::nullopt;
  std::string why;
  const auto add = [&why](const std::string& part) { why += (why.empty() ? "" : ", ") + part; };
  for (const char* program : {"make", "gcc"}) {
    if (!onPath(program)) add(std::string("no ") + program);
  }
  for (const char* dir : {".", "reader"}) {
    if (::access(dir, W_OK) != 0) add(std::string(dir) + "/: " + std::strerror(errno));
  }
  if (why.empty()) return std::nullopt;
  return why;
}

bool Check() {
  if (!Exists(kUdevRuleFile)) {
    logError(std::string(kUdevRuleFile) + "文件不存在，请检查");
  }
  if (Exists(kReaderTool)) return true;
  if (const auto blocked = buildBlockedUnderUnit()) {
    logError("reader/a.out is missing; building it needs make and gcc and a writable reader/ directory, "
             "which this unit does not give (" + *blocked + ")");
    return false;
  }
  return compile();
}

bool compile() {
  for (std::string_view step : {kBuildStep1, kBuildStep2, kBuildStep3}) {
    // A failed step yields no output; the next step runs all the same.
    logInfo(ExecCommand(step).value_or(std::string()));
  }
  if (Exists(kReaderTool)) return true;
  logError("编译程序错误，请检查");
  return false;
}

}  // namespace service
