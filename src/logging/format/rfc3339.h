// formatRfc3339Nano: a time in local time as RFC 3339 with up to nine fraction
// digits, "2024-05-06T07:08:09.12345+08:00": trailing zeros of the fraction are
// dropped, and the point too when the fraction is zero; the zone is "Z" when the
// local offset is zero, else +hh:mm or -hh:mm.
#pragma once

#include <chrono>
#include <string>

namespace logging {

std::string formatRfc3339Nano(std::chrono::system_clock::time_point t);

}  // namespace logging
