#include "service/core/service.h"

#include <string>

#include "logging/log.h"
#include "service/core/exec_command.h"
#include "service/webapi/web_api_echo.h"

namespace service {

Config config;

void Start(Config cfg) {
  config = std::move(cfg);
  // A failed query leaves the version empty; ExecCommand logged why.
  const std::string version = ExecCommand(kVersionCommand).value_or(std::string());
  logInfo("corvellewebapi读卡服务，lib version=" + version + ", server_version=" + std::string(kServerVersion));
  Webapi.Start(config.ServerPort);
}

}  // namespace service
