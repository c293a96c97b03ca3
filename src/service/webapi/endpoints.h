// The two endpoint handlers, for routes on the server's event loop. Both call
// parseParam first and try readerMutex once: a busy CardMsg answers at once,
// on the loop, when another reader operation runs. Holding the lock, they
// continue off the loop (RequestContext::continueOffLoop): run the reader
// tool through ExecCommand, decode its output, release the lock and write the
// record with returnWebCall. The lock is free before the reply reaches the
// client, so a client that sends its next request as soon as it has the
// reply never finds its own finished read still holding the reader. When the
// client goes away while the tool runs (the request's stop token), the tool's
// process group is ended, the lock released, one Info line logged, and no
// reply written. Replies are always status 200 and carry "Cache-Control:
// no-store". Each operation that took the reader leaves a line in the audit
// trail when it is on (audit_trail.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webserver/request_context.h"

namespace service {

inline constexpr std::string_view kReadCommand = "cd ./reader/ && ./a.out -w ";
inline constexpr std::string_view kSamCommand = "cd ./reader/ && ./a.out -d ";
inline constexpr std::string_view kRemovedCommand = "cd ./reader/ && ./a.out -r ";
// A removal wait without a usable "waitTime" takes one short look.
inline constexpr std::int64_t kRemovedDefaultWait = 1;

// "waitTime": an optional sign and decimal digits within the 64-bit range,
// accepted from 1 to 600; anything else gives no wait option.
std::optional<std::int64_t> parseWaitTime(std::string_view text);

// The card read command line for the given options.
std::string readCommandLine(bool noPhoto, bool readOnce, std::optional<std::int64_t> waitTime);

webserver::HandlerResult SynReadMsg(webserver::RequestContext& c);
webserver::HandlerResult SynGetSAMID(webserver::RequestContext& c);
// GET /api/WaitRemoved?waitTime=N: waits for the card to be taken off the
// reader ("-r N"; "waitTime" read as for the card read, 1 s without it) and
// answers a RetMsg: code "0" once it is gone, "-3" while it stays, "-2" when
// no card lay there. Same lock, busy reply and cancel-on-disconnect as the
// card read.
webserver::HandlerResult SynWaitRemoved(webserver::RequestContext& c);

}  // namespace service
