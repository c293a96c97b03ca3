#include "service/core/service.h"

#include <string>

#include "logging/log.h"
#include "service/core/exec_command.h"
#include "service/core/simulator.h"
#include "service/webapi/web_api_echo.h"

namespace service {

Config config;

void Start(Config cfg) {
  config = std::move(cfg);
  // A failed query leaves the version empty; ExecCommand logged why.
  const std::string version = ExecCommand(kVersionCommand).value_or(std::string());
  logInfo("corvellewebapi读卡服务，lib version=" + version + ", server_version=" + std::string(kServerVersion));
  switch (simulatorSwitch()) {
    case SimulatorSwitch::Environment:
      logWarn(std::string(kSimulatorOnEnvironment));
      break;
    case SimulatorSwitch::File:
      logWarn(std::string(kSimulatorOnFile));
      break;
    case SimulatorSwitch::Off:
      break;
  }
  Webapi.Start(config.ServerPort, WebApiSettings{.listenAddress = config.ListenAddress,
                                                 .allowedOrigins = config.AllowedOrigins,
                                                 .allowedHosts = config.AllowedHosts,
                                                 .auditLog = config.AuditLog,
                                                 .toolVersion = version});
}

}  // namespace service
