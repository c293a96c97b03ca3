// How the optional members of config.json become the web server's settings.
#include <gtest/gtest.h>

#include "service/webapi/web_api_echo.h"

TEST(WebApiSettings, ListenAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "0.0.0.0:8899"},           // every address, as without the member
      {" \t", "0.0.0.0:8899"},
      {"127.0.0.1", "127.0.0.1:8899"},
      {" 192.168.1.20 ", "192.168.1.20:8899"},
      {"::1", "[::1]:8899"},
      {"[::1]", "[::1]:8899"},
      {"fe80::1", "[fe80::1]:8899"},
  };
  for (const auto& [host, address] : cases) EXPECT_EQ(service::listenAddressFor(host, "8899"), address) << host;
}

TEST(WebApiSettings, AllowedOrigins) {
  using V = std::vector<std::string>;
  EXPECT_EQ(service::allowedOriginsFor(""), V{"*"});
  EXPECT_EQ(service::allowedOriginsFor(" , "), V{"*"});
  EXPECT_EQ(service::allowedOriginsFor("https://Hotel.example/, http://localhost:8080 null"),
            (V{"https://hotel.example", "http://localhost:8080", "null"}));
}
