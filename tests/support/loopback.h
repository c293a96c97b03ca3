// hostHasIpv6Loopback(): whether this host can bind ::1. Containers and
// machines with IPv6 disabled have no IPv6 loopback; tests whose subject is
// IPv6 skip that part there, and the others use 127.0.0.1.
#pragma once

namespace testsupport {

bool hostHasIpv6Loopback();

}  // namespace testsupport
