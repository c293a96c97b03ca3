#include "webserver/origin.h"

namespace webserver {

namespace {

bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

bool isSchemeChar(char ch, bool first) {
  const bool alpha = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
  if (first) return alpha;
  return alpha || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
}

}  // namespace

std::string normalizeOrigin(std::string_view origin) {
  std::string o = lower(trim(origin));
  while (!o.empty() && o.back() == '/') o.pop_back();
  const auto dropPort = [&o](std::string_view scheme, std::string_view port) {
    if (!o.starts_with(scheme)) return;
    const std::size_t colon = o.rfind(':');
    // The port's colon comes after the host, also after a bracketed IPv6 host.
    if (colon == std::string::npos || colon < scheme.size()) return;
    const std::size_t bracket = o.rfind(']');
    if (bracket != std::string::npos && bracket > colon) return;
    if (std::string_view(o).substr(colon + 1) == port) o.erase(colon);
  };
  dropPort("http://", "80");
  dropPort("https://", "443");
  return o;
}

std::string originOfUrl(std::string_view url) {
  url = trim(url);
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  for (std::size_t i = 0; i < sep; ++i) {
    if (!isSchemeChar(url[i], i == 0)) return {};
  }
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return {};
  return normalizeOrigin(std::string(url.substr(0, sep + 3)) + std::string(authority));
}

std::vector<std::string_view> splitList(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ',' || isBlank(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ',' && !isBlank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> parseOriginList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view entry : splitList(text)) out.push_back(normalizeOrigin(entry));
  return out;
}

}  // namespace webserver
