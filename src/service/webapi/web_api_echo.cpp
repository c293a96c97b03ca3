#include "service/webapi/web_api_echo.h"

#include "service/webapi/endpoints.h"
#include "service/webapi/status_endpoint.h"
#include "webserver/origin.h"

namespace service {

WebApiEcho Webapi;

std::string listenAddressFor(std::string_view host, std::string_view port) {
  while (!host.empty() && (host.front() == ' ' || host.front() == '\t')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
  if (host.empty()) return "0.0.0.0:" + std::string(port);
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::vector<std::string> allowedOriginsFor(std::string_view list) {
  std::vector<std::string> origins = webserver::parseOriginList(list);
  if (origins.empty()) origins.push_back("*");
  return origins;
}

void WebApiEcho::Start(const std::string& port, const WebApiSettings& settings) {
  Port = port;
  auto server = std::make_shared<webserver::WebServer>();
  server->addRoute("GET", "/api/ReadMsg", SynReadMsg);
  server->addRoute("GET", "/api/GetSAMID", SynGetSAMID);
  // Each server keeps the version of its own run.
  server->addRoute("GET", std::string(kStatusPath),
                   [version = settings.toolVersion](webserver::RequestContext& c) { return SynStatus(c, version); });
  server->setFilter(webserver::corsFilter(allowedOriginsFor(settings.allowedOrigins)));
  {
    std::lock_guard lock(mu_);
    e = server;
  }
  (void)server->start(listenAddressFor(settings.listenAddress, Port));
}

void WebApiEcho::Close() {
  std::shared_ptr<webserver::WebServer> server;
  {
    std::lock_guard lock(mu_);
    server = e;
  }
  if (server) server->close();
}

}  // namespace service
