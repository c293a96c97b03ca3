// WebApiEcho: the web API server object. Start stores the port text, builds a
// new WebServer with the two routes and the cross-origin filter, listens on
// "0.0.0.0:" + port and returns only when serving has ended (for whatever
// reason, which is not passed on). Close stops the current server at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "webserver/web_server.h"

namespace service {

class WebApiEcho {
 public:
  void Start(const std::string& port);
  void Close();

  std::string Port;
  std::shared_ptr<webserver::WebServer> e;

 private:
  std::mutex mu_;  // guards e against a Close from another thread
};

// The process's one web API object.
extern WebApiEcho Webapi;

}  // namespace service
