// What the entry tells a service manager (systemd, NOTIFY_SOCKET set) about
// start-up and supervision; outside one every call here is silent and the
// entry behaves as it always did (a failed start-up exits with status 0
// after the prompt).
//
// Under systemd a start-up that cannot proceed leaves a STATUS= line for
// "systemctl status" and ends with a non-zero status, so that the unit is
// marked failed; between runs of the web server (the 10-second pause) the
// main thread pings the watchdog, as no event loop runs then.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "main/config_file.h"

namespace app {

// The STATUS= text for a configuration that cannot be used, e.g.
// "config.json cannot be decoded: kept as config.json.bad".
std::string configFailureStatus(const ConfigResult& result);

// Sends STATUS=`status`; returns main's exit status: `code` under a service
// manager, 0 outside one.
int startupFailed(std::string_view status, int code);

// Sleeps for `pause`; under a watchdog pings it meanwhile.
void restartPause(std::chrono::seconds pause);

}  // namespace app
