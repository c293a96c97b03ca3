#include "service/webapi/web_api_echo.h"

#include <algorithm>
#include <chrono>

#include "logging/log.h"
#include "service/webapi/audit_trail.h"
#include "service/core/systemd_notify.h"
#include "service/webapi/endpoints.h"
#include "service/webapi/status_endpoint.h"
#include "webserver/host_check.h"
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

namespace {

// What systemctl status shows while the listener cannot be opened; the
// supervision loop tries again in 10 seconds.
std::string listenFailureStatus(const std::string& why, const std::string& port) {
  if (why.ends_with(": address already in use")) return "STATUS=port " + port + " in use, retrying in 10 s";
  return "STATUS=" + (why.empty() ? std::string("cannot listen") : why) + ", retrying in 10 s";
}

// Under systemd: READY=1 once the listener is open, and the watchdog pinged
// from every event loop (each loop ticks four times per watchdog time-out).
void addServiceManagerHooks(webserver::WebServer& server) {
  if (!systemd::underServiceManager()) return;
  server.setOnServing([](std::string_view address) {
    (void)systemd::notify("READY=1\nSTATUS=listening on " + std::string(address));
  });
  if (const auto timeout = systemd::watchdogTimeout()) {
    static systemd::LoopWatchdog watchdog(1);
    const auto every = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*timeout / 4),
                                std::chrono::milliseconds(1));
    server.setLoopTick(every, [](std::size_t loop, std::size_t loops) { watchdog.alive(loop, loops); });
  }
}

}  // namespace

void WebApiEcho::Start(const std::string& port, const WebApiSettings& settings) {
  Port = port;
  // Configured by the first run; the configuration does not change between runs.
  (void)configureAuditTrail(settings.auditLog);
  auto server = std::make_shared<webserver::WebServer>();
  // Both answer busy on the loop and run the reader tool off it.
  server->addRoute("GET", "/api/ReadMsg", SynReadMsg, webserver::RunOn::eventLoop);
  server->addRoute("GET", "/api/GetSAMID", SynGetSAMID, webserver::RunOn::eventLoop);
  server->addRoute("GET", "/api/WaitRemoved", SynWaitRemoved, webserver::RunOn::eventLoop);
  // Each server keeps the version of its own run. Status never blocks.
  server->addRoute(
      "GET", std::string(kStatusPath),
      [version = settings.toolVersion](webserver::RequestContext& c) { return SynStatus(c, version); },
      webserver::RunOn::eventLoop);
  server->setFilter(webserver::corsFilter(allowedOriginsFor(settings.allowedOrigins),
                                          webserver::parseHostList(settings.allowedHosts),
                                          webserver::thisHostName()));
  addServiceManagerHooks(*server);
  {
    std::lock_guard lock(mu_);
    e = server;
  }
  if (!server->start(listenAddressFor(settings.listenAddress, Port))) {
    // A listener that cannot be opened; serving ends as before, but the
    // operator sees why.
    const std::string why = server->listenError();
    if (!why.empty()) logError(why);
    (void)systemd::notify(listenFailureStatus(why, Port));
  }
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
