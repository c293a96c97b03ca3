#include "webserver/cors_filter.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "logging/log.h"
#include "webserver/host_check.h"
#include "webserver/log_throttle.h"
#include "webserver/origin.h"

namespace webserver {

namespace {

constexpr std::string_view kAllowedMethods = "GET,HEAD,PUT,PATCH,POST,DELETE";
// Request texts in the refusal line are cut to this many bytes.
constexpr std::size_t kMaxLoggedText = 200;

// The request's own text, cut and escaped for the refusal line.
std::string clip(std::string_view s) {
  if (s.size() <= kMaxLoggedText) return escapeForLog(s);
  std::size_t n = kMaxLoggedText;
  // Do not cut a UTF-8 sequence in two.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return escapeForLog(s.substr(0, n)) + "...";
}


std::string lowerAscii(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// The origin whose cross-origin read the filter allows; empty for none.
struct Verdict {
  bool served = true;
  bool hostRefused = false;  // refused for its Host, not for its origin
  std::string allowOrigin;
  std::string named;  // the origin (or Host) the refusal line names
};

Verdict openVerdict(const std::vector<std::string>& origins, const RequestContext& c) {
  Verdict v;
  std::string origin;  // read only when an entry is not "*"
  bool originRead = false;
  for (const std::string& o : origins) {
    if (o != "*" && !originRead) {
      origin = c.requestHeader("Origin");
      originRead = true;
    }
    if (o == "*" || o == origin) {
      v.allowOrigin = o;
      break;
    }
  }
  return v;
}

Verdict restrictedVerdict(const std::vector<std::string>& listed, const HostAllowList& hosts,
                          const RequestContext& c) {
  Verdict v;
  if (const std::string host = c.requestHeader("Host"); !hosts.allows(host)) {
    v.served = false;
    v.hostRefused = true;
    v.named = host;
    return v;
  }
  const auto isListed = [&listed](const std::string& origin) {
    return !origin.empty() && std::find(listed.begin(), listed.end(), origin) != listed.end();
  };
  const std::string origin = c.requestHeader("Origin");
  if (!origin.empty()) {
    v.served = isListed(normalizeOrigin(origin));
    if (v.served) v.allowOrigin = origin;
    v.named = origin;
    return v;
  }
  const std::string site = lowerAscii(c.requestHeader("Sec-Fetch-Site"));
  if (site == "cross-site" || site == "same-site") {
    const std::string refererOrigin = originOfUrl(c.requestHeader("Referer"));
    v.served = isListed(refererOrigin);
    v.named = refererOrigin.empty() ? "(无)" : refererOrigin;
  }
  return v;
}

}  // namespace

Filter corsFilter(std::vector<std::string> allowedOrigins, std::vector<std::string> allowedHosts,
                  std::string_view machineName) {
  const bool open = std::find(allowedOrigins.begin(), allowedOrigins.end(), "*") != allowedOrigins.end();
  if (!open) {
    for (std::string& o : allowedOrigins) o = normalizeOrigin(o);
  }
  HostAllowList hosts(std::move(allowedHosts), machineName);
  // A page or host can send refused requests without end: one line a second.
  auto refusalLines = std::make_shared<LogThrottle>();
  return [origins = std::move(allowedOrigins), hosts = std::move(hosts), open, refusalLines](
             RequestContext& c, const Handler& next) -> HandlerResult {
    const Verdict v = open ? openVerdict(origins, c) : restrictedVerdict(origins, hosts, c);
    if (!v.served) {
      c.addHeader("Vary", "Origin");
      if (std::size_t heldBack = 0; refusalLines->admit(heldBack)) {
        const std::string where = "（" + clip(c.method()) + " " + clip(c.path()) + "，客户端 " + c.remoteAddress() + "）" +
                                  (heldBack != 0 ? "，上一条之后另有 " + std::to_string(heldBack) + " 次未记录" : "");
        if (v.hostRefused) {
          logWarn("拒绝请求：主机名 " + clip(v.named) + " 未被允许" + where);
        } else {
          logWarn("拒绝跨源请求：来源 " + clip(v.named) + " 未被允许" + where);
        }
      }
      return HandlerError::statusError(403, "Forbidden");
    }

    if (c.method() != "OPTIONS") {
      c.addHeader("Vary", "Origin");
      if (!v.allowOrigin.empty()) c.setHeader("Access-Control-Allow-Origin", v.allowOrigin);
      return next(c);
    }

    c.addHeader("Vary", "Origin");
    c.addHeader("Vary", "Access-Control-Request-Method");
    c.addHeader("Vary", "Access-Control-Request-Headers");
    if (!v.allowOrigin.empty()) c.setHeader("Access-Control-Allow-Origin", v.allowOrigin);
    c.setHeader("Access-Control-Allow-Methods", kAllowedMethods);
    const std::string requested = c.requestHeader("Access-Control-Request-Headers");
    if (!requested.empty()) c.setHeader("Access-Control-Allow-Headers", requested);
    c.replyEmpty(204);
    return std::nullopt;
  };
}

}  // namespace webserver
