#include "service/webapi/reply.h"

namespace service {

bool isSafeCallback(std::string_view callback) {
  if (callback.empty()) return false;
  for (unsigned char ch : callback) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '_' || ch == '$' || ch == '.' || ch == '[' || ch == ']';
    if (!ok) return false;
  }
  return true;
}

CallParams parseParam(webserver::RequestContext& c) {
  CallParams p;
  p.callback = c.queryValue("callback");
  if (!isSafeCallback(p.callback)) p.callback.clear();
  if (p.callback.empty()) c.addHeader("Access-Control-Allow-Headers", "Content-Type");
  p.ie = c.queryValue("ie");
  c.setHeader("Content-Type", p.ie == "1" ? "text/html;charset=utf-8" : "application/json");
  return p;
}

std::optional<logging::Error> returnWebCall(const std::string& callback, const std::string& /*ie*/,
                                            std::span<const json::Member> value,
                                            webserver::RequestContext& c) {
  if (!callback.empty()) return c.replyJsonp(200, callback, value);
  return c.replyJson(200, value);
}

}  // namespace service
