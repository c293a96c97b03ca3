// The two endpoint handlers. Both call parseParam first, try readerMutex once
// (a busy CardMsg answers at once when another reader operation runs), run
// the reader tool through ExecCommand, decode its output, release the lock
// and write the record with returnWebCall. The lock is free before the reply
// reaches the client, so a client that sends its next request as soon as it
// has the reply never finds its own finished read still holding the reader.
// Replies are always status 200.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webserver/request_context.h"

namespace service {

inline constexpr std::string_view kReadCommand = "cd ./reader/ && ./a.out -w ";
inline constexpr std::string_view kSamCommand = "cd ./reader/ && ./a.out -d ";

// "waitTime": an optional sign and decimal digits within the 64-bit range,
// accepted from 1 to 600; anything else gives no wait option.
std::optional<std::int64_t> parseWaitTime(std::string_view text);

// The card read command line for the given options.
std::string readCommandLine(bool noPhoto, bool readOnce, std::optional<std::int64_t> waitTime);

webserver::HandlerResult SynReadMsg(webserver::RequestContext& c);
webserver::HandlerResult SynGetSAMID(webserver::RequestContext& c);

}  // namespace service
