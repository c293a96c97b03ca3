// The configuration file CONFIG_JSON ("config/config.json").
// loadConfig reads it; a file that cannot be opened is created (mode 0640
// less the umask: nothing in it is executable; never truncated) holding {"serverPort":""}. A file that
// cannot be decoded is renamed to CONFIG_JSON + ".bad" (replacing an older
// one), so the operator's text survives and the next start creates the file
// afresh; when the rename fails the file stays where it is. Anything at the
// path that is not a regular file after following links (a FIFO, a device, a
// directory) counts as a file that cannot be read and is left as it is.
// getConfig logs every failure, then where the undecodable text went, and
// requires ServerPort to be non-empty (the other members are optional).
#pragma once

#include <optional>
#include <utility>

#include "logging/error.h"
#include "service/core/config.h"

namespace app {

// What became of a file that could not be decoded.
enum class BadConfigFile {
  None,     // the file was decoded, or never read
  Kept,     // renamed to kBadConfigSuffix
  NotKept,  // left in place; keepError says why
};

struct ConfigResult {
  service::Config config;
  std::optional<logging::Error> error;
  BadConfigFile badFile = BadConfigFile::None;
  std::optional<logging::Error> keepError;
};

inline constexpr const char* kBadConfigSuffix = ".bad";

inline constexpr const char* kEmptyConfigText = "{\"serverPort\":\"\"}";

ConfigResult loadConfig();
ConfigResult getConfig();

}  // namespace app
