// The failure value of the logging subsystem, by the path other modules
// include; defined in logging/base/error.h, where every layer reaches it.
#pragma once

#include "logging/base/error.h"
