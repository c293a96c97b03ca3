// Web origins as the cross-origin filter compares them.
//
// normalizeOrigin: an origin in the form a browser's Origin header has it:
// blanks around it dropped, letters in lower case, trailing "/" dropped and
// the default port of http (80) and https (443) dropped, so that
// "HTTPS://Hotel.example:443/" and "https://hotel.example" compare equal.
// "null" (the origin of file:// pages and sandboxed frames) stays "null".
//
// originOfUrl: the origin of an absolute URL such as a Referer, normalised:
// scheme "://" host[:port], without user information; "" when the URL has no
// "scheme://" followed by a host (file: pages, relative or garbled text).
//
// splitList: the entries of a list separated by commas and blanks (space,
// tab, CR, LF); empty entries are skipped. parseOriginList: those entries,
// each normalised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace webserver {

std::string normalizeOrigin(std::string_view origin);
std::string originOfUrl(std::string_view url);
std::vector<std::string_view> splitList(std::string_view text);
std::vector<std::string> parseOriginList(std::string_view text);

}  // namespace webserver
