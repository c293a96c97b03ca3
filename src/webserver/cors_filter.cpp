#include "webserver/cors_filter.h"

#include <utility>

namespace webserver {

namespace {

constexpr std::string_view kAllowedMethods = "GET,HEAD,PUT,PATCH,POST,DELETE";

}  // namespace

Filter corsFilter(std::vector<std::string> allowedOrigins) {
  return [origins = std::move(allowedOrigins)](RequestContext& c, const Handler& next) -> HandlerResult {
    std::string_view allowOrigin;
    bool matched = false;
    std::string origin;  // read only when an entry is not "*"
    bool originRead = false;
    for (const std::string& o : origins) {
      if (o != "*" && !originRead) {
        origin = c.requestHeader("Origin");
        originRead = true;
      }
      if (o == "*" || o == origin) {
        allowOrigin = o;
        matched = true;
        break;
      }
    }

    if (c.method() != "OPTIONS") {
      c.addHeader("Vary", "Origin");
      if (matched) c.setHeader("Access-Control-Allow-Origin", allowOrigin);
      return next(c);
    }

    c.addHeader("Vary", "Origin");
    c.addHeader("Vary", "Access-Control-Request-Method");
    c.addHeader("Vary", "Access-Control-Request-Headers");
    if (matched) c.setHeader("Access-Control-Allow-Origin", allowOrigin);
    c.setHeader("Access-Control-Allow-Methods", kAllowedMethods);
    const std::string requested = c.requestHeader("Access-Control-Request-Headers");
    if (!requested.empty()) c.setHeader("Access-Control-Allow-Headers", requested);
    c.replyEmpty(204);
    return std::nullopt;
  };
}

}  // namespace webserver
