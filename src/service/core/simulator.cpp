#include "service/core/simulator.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace service {

SimulatorSwitch simulatorSwitch() {
  // The service never changes its environment, so reading it here is safe on any thread.
  if (const char* v = std::getenv(kSimulatorVariable)) {
    const std::string_view value(v);
    return value.empty() || value == "0" ? SimulatorSwitch::Off : SimulatorSwitch::Environment;
  }
  return ::access(kSimulatorFile, F_OK) == 0 ? SimulatorSwitch::File : SimulatorSwitch::Off;
}

}  // namespace service
