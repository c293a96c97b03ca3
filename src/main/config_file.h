// The configuration file CONFIG_JSON ("config/config.json").
// loadConfig reads it; a file that cannot be opened is created (mode 0755
// less the umask, never truncated) holding {"serverPort":""}; a file that
// cannot be decoded is deleted. Anything at the path that is not a regular
// file after following links (a FIFO, a device, a directory) counts as a file
// that cannot be read and is left as it is. getConfig logs every failure and requires
// every field to be non-empty.
#pragma once

#include <optional>
#include <utility>

#include "logging/error.h"
#include "service/core/config.h"

namespace app {

struct ConfigResult {
  service::Config config;
  std::optional<logging::Error> error;
};

inline constexpr const char* kEmptyConfigText = "{\"serverPort\":\"\"}";

ConfigResult loadConfig();
ConfigResult getConfig();

}  // namespace app
