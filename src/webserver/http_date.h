// httpDateNow: the current time as an HTTP date, "Sun, 06 Nov 1994 08:49:37
// GMT". Each thread formats it at most once a second and keeps it.
#pragma once

#include <string_view>

namespace webserver {

// The view stays valid until the calling thread's next call.
std::string_view httpDateNow();

}  // namespace webserver
