// The service entry: run once per start by the supervision loop. It records
// the configuration, asks the reader tool for its version, logs the banner
// (and a Warn line when the reader tool's simulator is on, see simulator.h)
// and serves the web API until the web server stops.
#pragma once

#include <string_view>

#include "service/core/config.h"

namespace service {

inline constexpr std::string_view kServerVersion = "1.0.0";
inline constexpr std::string_view kVersionCommand = "cd ./reader/ && ./a.out -v";
inline constexpr std::string_view kSimulatorOnEnvironment =
    "模拟读卡器已开启（环境变量CORVELLE_READER_SIM）：每次读卡都返回样例卡";
inline constexpr std::string_view kSimulatorOnFile = "模拟读卡器已开启（文件reader/simulate）：每次读卡都返回样例卡";

// The configuration the running service entry was started with.
extern Config config;

void Start(Config cfg);

}  // namespace service
