// Config: the service's one setting, the web API's TCP port as text
// (JSON key "serverPort"). Only ever tested for being non-empty.
#pragma once

#include <string>

namespace service {

struct Config {
  std::string ServerPort;
};

}  // namespace service
