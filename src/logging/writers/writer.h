// Writer: a destination of finished lines (the console, a file, a connection).
// The logger calls it from one writing thread at a time. write() takes one whole
// line; flush() pushes out what the writer buffers; close() releases what it
// holds. Each returns the failure, if any; the caller reports it and goes on.
#pragma once

#include <optional>
#include <string_view>

#include "logging/base/error.h"

namespace logging {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::optional<Error> write(std::string_view line) = 0;
  virtual std::optional<Error> flush() { return std::nullopt; }
  virtual std::optional<Error> close() { return std::nullopt; }
};

}  // namespace logging
