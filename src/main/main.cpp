// The process entry: start-up in a fixed order, then the supervision loop
// that runs the service entry again ten seconds after every stop, forever.
// Only the two start-up failures end the process, after the Enter prompt
// (with a non-zero status under systemd, see service_manager.h), and a stop
// signal (SIGTERM, SIGINT, SIGHUP), which ends it in order with status 0
// (stop_signal.h).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "logging/log.h"
#include "main/config_file.h"
#include "main/host_addresses.h"
#include "main/pause.h"
#include "main/process_setup.h"
#include "main/protect_run.h"
#include "main/service_manager.h"
#include "main/stop_signal.h"
#include "service/core/exec_command.h"
#include "service/core/readiness.h"
#include "service/core/service.h"
#include "service/core/systemd_notify.h"
#include "service/webapi/web_api_echo.h"

namespace {

// Writes out pending log output whichever way main returns.
struct FlushOnReturn {
  ~FlushOnReturn() { logging::flushLog(); }
};

// The prompt is written straight to standard output: let the log lines that
// explain it reach the console first.
void waitForOperator() {
  logging::flushLog();
  app::Pause();
}

constexpr auto kRestartPause = std::chrono::seconds(10);

}  // namespace

int main() {
  app::setupProcess();
  FlushOnReturn flushOnReturn;
  logging::configLog();
  app::watchStopSignals(app::StopPlan{
      .stopServing = [] { service::Webapi.Close(); },
      .endCommands = service::StopAllCommands,
      .waitCommands = service::WaitForCommands,
      .flushLog = logging::shutdownLog,
      .exit =
          [] {
            std::fflush(nullptr);
            ::_exit(0);
          },
  });
  logInfo("start!");

  const app::ConfigResult cfg = app::getConfig();
  if (cfg.error) {
    logError("程序退出!");
    waitForOperator();
    return app::startupFailed(app::configFailureStatus(cfg), service::systemd::kExitConfig);
  }

  if (auto addresses = app::listHostIPv4(); !addresses) {
    logError("获取网络信息错误!");
  } else {
    for (const std::string& a : *addresses) logInfo(a);
  }

  if (!service::Check()) {
    waitForOperator();
    return app::startupFailed("reader/a.out is missing and cannot be built (see the journal)",
                              service::systemd::kExitUnavailable);
  }

  for (;;) {
    app::ProtectRun(service::Start, cfg.config);
    logInfo("service stop!");
    if (app::stopping()) app::supervisionEnded();
    app::restartPause(kRestartPause);
  }
}
