// The HTTP layer's own lines on standard output: the start line and the
// server error lines, which begin with "http: " and carry no date or level.
// Each line goes out in one write, straight to file descriptor 1, past the
// logging. On a thread that must not wait (an event-loop thread, see
// logging::setThreadMustNotWait) a line goes out only as far as standard
// output takes it at once; a line it does not take is dropped and counted,
// and the count goes out before the next line that is written.
#pragma once

#include <string_view>

namespace webserver {

// Writes text to standard output in one write (continuing after a short one).
void writeStdout(std::string_view text);

// Writes "http: " + message + "\n".
void writeServerError(std::string_view message);

}  // namespace webserver
