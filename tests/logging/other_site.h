// A second call site for the exception tests: a function of another name, in
// another source file (this header), that logs one entry per level.
#pragma once

#include <source_location>
#include <string>

#include "logging/core/logger.h"

namespace othersite {

// Logs "B" followed by the level's shortest name, at each level.
inline void logAll(logging::Logger& logger) {
  for (int l = 0; l <= static_cast<int>(logging::LogLevel::Critical); ++l) {
    const auto level = static_cast<logging::LogLevel>(l);
    logger.log(level, std::source_location::current(),
               {"B" + std::string(logging::levelShortestName(level))});
  }
}

}  // namespace othersite
