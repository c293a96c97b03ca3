#include "service/webapi/web_api_echo.h"

#include "logging/log.h"
#include "service/webapi/endpoints.h"

namespace service {

WebApiEcho Webapi;

void WebApiEcho::Start(const std::string& port) {
  Port = port;
  auto server = std::make_shared<webserver::WebServer>();
  // Both answer busy on the loop and run the reader tool off it.
  server->addRoute("GET", "/api/ReadMsg", SynReadMsg, webserver::RunOn::eventLoop);
  server->addRoute("GET", "/api/GetSAMID", SynGetSAMID, webserver::RunOn::eventLoop);
  server->setFilter(webserver::corsFilter({"*"}));
  {
    std::lock_guard lock(mu_);
    e = server;
  }
  if (!server->start("0.0.0.0:" + Port)) {
    // A listener that cannot be opened; serving ends as before, but the
    // operator sees why.
    if (const std::string why = server->listenError(); !why.empty()) logError(why);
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
