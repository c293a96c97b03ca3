// WebApiEcho: the web API server object. Start stores the port text, builds a
// new WebServer with the routes (GET /api/ReadMsg, GET /api/GetSAMID, GET
// /api/Status) and the cross-origin filter, listens and returns only when
// serving has ended (for whatever reason, which is not passed on). Close stops
// the current server at once.
//
// The settings narrow who may call the service; left empty they give the
// service's defaults: listening on "0.0.0.0:" + port (every address, IPv4 and
// IPv6) and allowing any origin ("*"). A listen address is a literal IPv4 or
// IPv6 address; an IPv6 one is put in brackets ("[::1]:8899"). The allowed
// origins are a list separated by commas or blanks (see origin.h); "*" in it
// allows any origin.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "webserver/web_server.h"

namespace service {

struct WebApiSettings {
  std::string listenAddress;   // "" = every address
  std::string allowedOrigins;  // "" = any origin
  std::string allowedHosts;    // further Host names while allowedOrigins is set
  std::string auditLog;        // "" = no audit trail (audit_trail.h)
  std::string toolVersion;     // what GET /api/Status reports as "toolVersion"
};

// "host:port" for the listener: "0.0.0.0:" + port when host is empty (blanks
// around it ignored), "[host]:port" for an IPv6 literal not yet bracketed.
std::string listenAddressFor(std::string_view host, std::string_view port);

// The allowed origins for the cross-origin filter: {"*"} when the list is empty.
std::vector<std::string> allowedOriginsFor(std::string_view list);

class WebApiEcho {
 public:
  void Start(const std::string& port, const WebApiSettings& settings = {});
  void Close();

  std::string Port;
  std::shared_ptr<webserver::WebServer> e;

 private:
  std::mutex mu_;  // guards e against a Close from another thread
};

// The process's one web API object.
extern WebApiEcho Webapi;

}  // namespace service
