#include "service/core/readiness.h"

#include <sys/stat.h>

#include <string>

#include "logging/log.h"
#include "service/core/exec_command.h"

namespace service {

bool Exists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0;
}

bool Check() {
  if (!Exists(kUdevRuleFile)) {
    logError(std::string(kUdevRuleFile) + "文件不存在，请检查");
  }
  if (Exists(kReaderTool)) return true;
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
