#include "gvar/gvar.h"

namespace gvar {

const std::string CONFIG_PATH = "config";
const std::string CONFIG_JSON = CONFIG_PATH + "/config.json";
const std::string CONFIG_LOG = CONFIG_PATH + "/logconfig.xml";

}  // namespace gvar
