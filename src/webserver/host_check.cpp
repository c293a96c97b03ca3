#include "webserver/host_check.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "webserver/origin.h"

namespace webserver {

namespace {

bool isBlank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

std::string normaliseName(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (out.size() > 1 && out.back() == '.') out.pop_back();
  return out;
}

bool isIpv4Literal(const std::string& host) {
  std::array<unsigned char, 4> addr{};
  return ::inet_pton(AF_INET, host.c_str(), addr.data()) == 1;
}

bool isIpv6Literal(std::string_view bracketed) {
  if (bracketed.size() < 3 || bracketed.front() != '[' || bracketed.back() != ']') return false;
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> addr{};
  return ::inet_pton(AF_INET6, inner.c_str(), addr.data()) == 1;
}

}  // namespace

std::string hostOfHostHeader(std::string_view value) {
  while (!value.empty() && isBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isBlank(value.back())) value.remove_suffix(1);
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos) return {};
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return {};
    return normaliseName(value.substr(0, close + 1));
  }
  return normaliseName(value.substr(0, value.find(':')));
}

std::vector<std::string> parseHostList(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view entry : splitList(text)) {
    std::string name = hostOfHostHeader(entry);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

std::string thisHostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

HostAllowList::HostAllowList(std::vector<std::string> names, std::string_view machineName)
    : names_(std::move(names)) {
  for (std::string& n : names_) n = normaliseName(n);
  names_.push_back("localhost");
  if (std::string m = normaliseName(machineName); !m.empty()) names_.push_back(std::move(m));
}

bool HostAllowList::allows(std::string_view hostHeader) const {
  bool blank = true;
  for (char ch : hostHeader) blank = blank && isBlank(ch);
  if (blank) return true;
  const std::string host = hostOfHostHeader(hostHeader);
  if (host.empty()) return false;
  if (host.front() == '[') return isIpv6Literal(host);
  if (isIpv4Literal(host)) return true;
  return std::find(names_.begin(), names_.end(), host) != names_.end();
}

}  // namespace webserver
