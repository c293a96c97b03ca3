// The HTTP benchmark's server: a WebServer with corsFilter and no routes, so
// every GET takes the 404 path ({"message":"Not Found"}). bench/http_bench.sh
// runs it beside nginx.  Usage: http_server_bench PORT
#include <csignal>
#include <cstdio>
#include <string>

#include "webserver/web_server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  webserver::WebServer server;
  server.setFilter(webserver::corsFilter({"*"}));
  return server.start(std::string("0.0.0.0:") + argv[1]) ? 0 : 1;
}
