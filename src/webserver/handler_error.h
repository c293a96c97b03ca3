// HandlerError: why a request handler failed. Either a status error, which
// carries the HTTP status and the message that the error reply shows, or any
// other error, whose text stays on the server and is answered as status 500
// "Internal Server Error". HandlerResult is the handler's outcome: empty on
// success.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace webserver {

struct HandlerError {
  int status = 0;       // the HTTP status of a status error; 0 for any other error
  std::string message;  // the status error's message, or the other error's text

  static HandlerError statusError(int status, std::string message) {
    return HandlerError{status, std::move(message)};
  }
  static HandlerError other(std::string text) { return HandlerError{0, std::move(text)}; }
  bool isStatusError() const { return status != 0; }
};

using HandlerResult = std::optional<HandlerError>;

}  // namespace webserver
