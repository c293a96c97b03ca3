// Messages of the logging machinery about itself. reportInternalError writes
// "logging internal error: <text>\n" to standard error in one write; nothing
// is retried and nothing fails. When standard error is the journal's stream
// (journal_stream.h), each of its lines carries the error priority "<3>". kShortName begins these lines and the queue
// overflow notice.
#pragma once

#include <string_view>

namespace logging {

inline constexpr std::string_view kShortName = "logging";

void reportInternalError(std::string_view text);

// Writes all of `data` to `fd`, going on after short writes and EINTR; one
// write(2) for every line a pipe or terminal accepts whole. Returns 0 or errno.
int writeAll(int fd, std::string_view data);

}  // namespace logging
