// Small file-system helpers of the logging subsystem (the loader and the
// file-based writers). Failures come back as values; nothing throws.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "logging/base/error.h"

namespace logging {

// The directory part of `path`: "." without a slash, "/" for a file in the root.
std::string parentDir(const std::string& path);
// The last component of `path`.
std::string baseName(const std::string& path);
// `name` inside `dir`; `name` alone when dir is "" or ".".
std::string joinPath(std::string_view dir, std::string_view name);

// Creates `path` and its missing parents with `mode` (less the umask); an
// existing directory is fine. The error names the path.
std::optional<Error> makeDirectoriesFor(const std::string& path, mode_t mode);

// The process's file-creation mask, read without changing it.
mode_t currentUmask();

// Why readWholeFile failed: the errno, and whether opening (not reading) failed.
// A file longer than the limit fails reading with EFBIG; anything but a regular
// file fails opening with EINVAL and notRegular set.
struct ReadFailure {
  bool opening = false;
  int error = 0;
  bool notRegular = false;
};
// The whole content of the regular file at `path`, read through a close-on-exec
// descriptor opened non-blocking (a FIFO never blocks the caller), or the
// failure.
std::expected<std::string, ReadFailure> readWholeFile(const std::string& path,
                                                      std::size_t maxSize = std::string::npos);

// fsync on a directory, so a rename in it is durable; errors are ignored.
void syncDirectory(const std::string& dir);

}  // namespace logging
