// Small file-system helpers of the file-based log writers. Failures come back
// as an Error with the system's text; nothing throws.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "logging/error.h"

namespace logging {

// Creates `path` and its missing parents with `mode` (less the umask); an
// existing directory is fine. The error names the path.
std::optional<Error> makeDirectoriesFor(const std::string& path, mode_t mode);

// The process's file-creation mask, read without changing it.
mode_t currentUmask();

// fsync on a directory, so a rename in it is durable; errors are ignored.
void syncDirectory(const std::string& dir);

}  // namespace logging
