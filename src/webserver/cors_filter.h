// corsFilter: the cross-origin filter that encloses every request's handler.
//
// Open (allowedOrigins holds "*", the service's default): the allowed origin
// is the first entry that is "*" or equals the request's Origin header; with
// "*" first it is "*" whatever the request holds.
//
// Restricted (allowedOrigins holds no "*"; entries compared after
// normalizeOrigin, see origin.h):
//   - a request with an Origin header is served only when that origin is
//     listed; the allowed origin is then the request's Origin, as sent;
//   - a request without Origin that the browser marks "Sec-Fetch-Site:
//     cross-site" or "same-site" (a script or image of another site) is served
//     only when the origin of its Referer is listed;
//   - any other request (curl, local scripts, a typed address) is served with
//     no Access-Control-Allow-Origin, since no browser reads it cross-origin.
//   - before all that, the Host header must name this machine (see
//     host_check.h: an IP literal, "localhost", the machine's host name, or a
//     name of allowedHosts): a page whose own name was re-pointed at this
//     machine (DNS rebinding) sends same-origin requests that carry no Origin
//     but its own name in Host. Refused with the Warn line
//     "拒绝请求：主机名 <host> 未被允许（<method> <path>，客户端 <address>）"
//     and the same 403 answer as below.
//   A request that is not served never reaches the handler: one Warn line
//   "拒绝跨源请求：来源 <origin> 未被允许（<method> <path>，客户端 <address>）"
//   (the Origin, else the Referer's origin, else "(无)"; the request's texts
//   cut to 200 bytes and escaped, see log_throttle.h; after a burst of five,
//   one line a second, the next one that goes out ending in "，上一条之后另有 <n> 次未记录"
//   when lines were held back meanwhile) and the status error
//   403 "Forbidden", which the frame answers with {"message":"Forbidden"};
//   the answer carries Vary "Origin" and no Access-Control-* header. This
//   holds for preflights too.
//
// A served request whose method is not exactly "OPTIONS": adds Vary "Origin",
// sets Access-Control-Allow-Origin when there is an allowed origin, and calls
// the handler, returning its result.
//
// "OPTIONS" (any path, the "*" target included) is answered as a preflight
// without calling the handler: three Vary values "Origin",
// "Access-Control-Request-Method", "Access-Control-Request-Headers" (separate
// header lines), Access-Control-Allow-Origin when there is an allowed origin,
// Access-Control-Allow-Methods "GET,HEAD,PUT,PATCH,POST,DELETE",
// Access-Control-Allow-Headers repeating a non-empty
// Access-Control-Request-Headers unchanged, and status 204 with no body. No
// credentials, exposed headers or max age are ever sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "webserver/handler.h"

namespace webserver {

// machineName is this machine's host name (thisHostName() in the service).
Filter corsFilter(std::vector<std::string> allowedOrigins, std::vector<std::string> allowedHosts = {},
                  std::string_view machineName = {});

}  // namespace webserver
