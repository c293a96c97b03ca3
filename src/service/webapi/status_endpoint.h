// SynStatus answers GET "/api/Status": whether the service runs and what it
// runs with, without touching the reader. The reply is JSON or JSONP by the
// rules of every endpoint (parseParam, returnWebCall), status 200, with five
// text members in this order:
//   "code"          "0"
//   "serverVersion" the service's version (the project version, e.g. "1.1.2")
//   "toolVersion"   what the reader tool's version query printed when this
//                   run of the service started (the banner's text, as it came)
//   "busy"          "1" while a reader operation holds readerMutex, else "0"
//   "simulator"     "1" when the reader tool's simulator is on, else "0"
//                   (decided per request, see simulator.h)
// It never takes readerMutex and never runs the tool; it only reads the lock's
// state, so it answers at once also while a read runs.
#pragma once

#include <string_view>

#include "webserver/request_context.h"

namespace service {

inline constexpr std::string_view kStatusPath = "/api/Status";

webserver::HandlerResult SynStatus(webserver::RequestContext& c, std::string_view toolVersion);

}  // namespace service
