// ResponseSink: where a RequestContext sends its response. send() gets the
// response head (status line and headers) and the body, writes both as one
// write and returns the write error, if any. The server's sink is the
// connection's socket; tests use a sink that keeps the bytes.
#pragma once

#include <optional>
#include <string_view>

#include "logging/error.h"

namespace webserver {

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual std::optional<logging::Error> send(std::string_view head, std::string_view body) = 0;
};

}  // namespace webserver
