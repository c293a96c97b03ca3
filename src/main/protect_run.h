// ProtectRun: runs the service entry on the calling thread and logs how it
// ended; nothing escapes. Run-time faults (bounds, absent objects, bad casts,
// arithmetic) are logged at Error as "runtime error:<what>", any other thrown
// value at Info as "error:<text>", a normal return at Info as "error:<nil>".
#pragma once

#include <functional>

#include "service/core/config.h"

namespace app {

void ProtectRun(const std::function<void(service::Config)>& entry, const service::Config& c);

}  // namespace app
