// The frame's own lines about faults (server error lines, see
// server_output.h): a handler that threw, with the stack trace of the
// thread that ran it; a connection or a new connection that failed, at
// most one line a second (a flood can make them fail by the thousand).
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace webserver::detail {

void reportHandlerFault(const std::string& client, std::string_view what);
// The text of an exception.
std::string describe(const std::exception_ptr& e);
// Writes "http: " + text, throttled.
void reportConnectionFault(const std::string& text);

}  // namespace webserver::detail
