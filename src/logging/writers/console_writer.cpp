#include "logging/writers/console_writer.h"

#include <cstring>
#include <string>

#include "logging/base/internal_error.h"

namespace logging {

std::optional<Error> ConsoleWriter::write(std::string_view line) {
  if (const int err = writeAll(fd_, line); err != 0)
    return Error(std::string("console write: ") + std::strerror(err));
  return std::nullopt;
}

}  // namespace logging
