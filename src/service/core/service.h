// The service entry: run once per start by the supervision loop. It records
// the configuration, asks the reader tool for its version, logs the banner and
// serves the web API until the web server stops.
#pragma once

#include <string_view>

#include "service/core/config.h"

namespace service {

// The project version, given by the build (CMakeLists.txt).
inline constexpr std::string_view kServerVersion = CORVELLE_VERSION;
inline constexpr std::string_view kVersionCommand = "cd ./reader/ && ./a.out -v";

// The configuration the running service entry was started with.
extern Config config;

void Start(Config cfg);

}  // namespace service
