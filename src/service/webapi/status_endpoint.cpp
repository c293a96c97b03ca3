#include "service/webapi/status_endpoint.h"

#include <array>
#include <string>

#include "service/core/service.h"
#include "service/core/simulator.h"
#include "service/webapi/reader_mutex.h"
#include "service/webapi/reply.h"

namespace service {

webserver::HandlerResult SynStatus(webserver::RequestContext& c, std::string_view toolVersion) {
  const CallParams p = parseParam(c);
  const std::array<json::Member, 5> status{{
      {"code", "0"},
      {"serverVersion", kServerVersion},
      {"toolVersion", toolVersion},
      {"busy", readerMutex.held() ? "1" : "0"},
      {"simulator", simulatorOn() ? "1" : "0"},
  }};
  if (auto err = returnWebCall(p.callback, p.ie, status, c)) return webserver::HandlerError::other(err->text);
  return std::nullopt;
}

}  // namespace service
