#include "service/webapi/web_api_echo.h"

#include "service/webapi/endpoints.h"

namespace service {

WebApiEcho Webapi;

void WebApiEcho::Start(const std::string& port) {
  Port = port;
  auto server = std::make_shared<webserver::WebServer>();
  server->addRoute("GET", "/api/ReadMsg", SynReadMsg);
  server->addRoute("GET", "/api/GetSAMID", SynGetSAMID);
  server->setFilter(webserver::corsFilter({"*"}));
  {
    std::lock_guard lock(mu_);
    e = server;
  }
  (void)server->start("0.0.0.0:" + Port);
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
