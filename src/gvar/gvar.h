// The configuration path globals, all relative to the working directory (the
// installation directory). CONFIG_JSON and CONFIG_LOG are computed from
// CONFIG_PATH during static initialisation, before main runs.
#pragma once

#include <string>

namespace gvar {

extern const std::string CONFIG_PATH;  // "config"
extern const std::string CONFIG_JSON;  // "config/config.json"
extern const std::string CONFIG_LOG;   // "config/logconfig.xml"

}  // namespace gvar
