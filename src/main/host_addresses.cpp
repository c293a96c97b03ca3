#include "main/host_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace app {

std::expected<std::vector<std::string>, logging::Error> listHostIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(logging::Error(std::strerror(errno)));
  std::vector<std::string> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_netmask == nullptr) continue;
    const unsigned char* v4 = nullptr;
    if (it->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(it->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(a6)) v4 = a6->s6_addr + 12;
    }
    if (v4 == nullptr || v4[0] == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, v4, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace app
