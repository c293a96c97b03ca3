// parseParam and returnWebCall: the first and last steps of every endpoint.
// parseParam reads "callback" and "ie" and sets the reply headers
// (Access-Control-Allow-Headers "Content-Type" without a callback; the
// Content-Type); a callback that is not a plain script name (ASCII letters,
// digits, "_", "$", ".", "[" and "]") counts as absent, so a page can never
// make the service reflect script. Access-Control-Allow-Origin is the
// cross-origin filter's alone: "*" by default, the caller's origin when the
// operator lists the allowed origins. returnWebCall writes a record with
// status 200, as JSONP when a callback is given and as JSON otherwise.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "json/json_writer.h"
#include "webserver/request_context.h"

namespace service {

struct CallParams {
  std::string callback;
  std::string ie;
};

bool isSafeCallback(std::string_view callback);

CallParams parseParam(webserver::RequestContext& c);

std::optional<logging::Error> returnWebCall(const std::string& callback, const std::string& ie,
                                            std::span<const json::Member> value,
                                            webserver::RequestContext& c);

}  // namespace service
