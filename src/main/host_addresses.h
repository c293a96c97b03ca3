// The host's IPv4 addresses for the start-up log: every interface address
// entry (an address with its mask), in the order the system lists them, that
// is not loopback and has an IPv4 form (IPv4, or IPv4-mapped IPv6), as
// dotted-decimal text.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "logging/error.h"

namespace app {

std::expected<std::vector<std::string>, logging::Error> listHostIPv4();

}  // namespace app
