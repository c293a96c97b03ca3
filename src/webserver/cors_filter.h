// corsFilter: the cross-origin filter that encloses every request's handler.
//
// The allowed origin is the first entry of allowedOrigins that is "*" or
// equals the request's Origin header; with "*" it is "*" whatever the request
// holds, with no match no Access-Control-Allow-Origin is sent.
//
// A request whose method is not exactly "OPTIONS": adds Vary "Origin", sets
// Access-Control-Allow-Origin and calls the handler, returning its result.
//
// "OPTIONS" (any path, the "*" target included) is answered as a preflight
// without calling the handler: three Vary values "Origin",
// "Access-Control-Request-Method", "Access-Control-Request-Headers" (separate
// header lines), Access-Control-Allow-Origin, Access-Control-Allow-Methods
// "GET,HEAD,PUT,PATCH,POST,DELETE", Access-Control-Allow-Headers repeating a
// non-empty Access-Control-Request-Headers unchanged, and status 204 with no
// body. No credentials, exposed headers or max age are ever sent.
#pragma once

#include <string>
#include <vector>

#include "webserver/handler.h"

namespace webserver {

Filter corsFilter(std::vector<std::string> allowedOrigins);

}  // namespace webserver
