// RecordingSink: a response sink for tests that drive RequestContext or a
// filter without a socket. It keeps every byte handed to it, counts the
// sends, and fails each send with "write: broken pipe" while `fail` is set
// (the bytes are kept all the same, as a partly written reply would be).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logging/error.h"
#include "webserver/response_sink.h"

namespace testsupport {

class RecordingSink : public webserver::ResponseSink {
 public:
  std::optional<logging::Error> send(std::string_view head, std::string_view body) override {
    ++sends;
    bytes.append(head);
    bytes.append(body);
    if (fail) return logging::Error("write: broken pipe");
    return std::nullopt;
  }

  std::string bytes;
  int sends = 0;
  bool fail = false;
};

}  // namespace testsupport
