#include "webserver/admission.h"

#include <netinet/in.h>

#include <algorithm>

namespace webserver::detail {

PeerKey peerKey(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    const auto* b = reinterpret_cast<const unsigned char*>(&a.sin_addr);
    if (b[0] == 127) return {true, {}};
    return {false, std::string(reinterpret_cast<const char*>(b), 4)};
  }
  if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) return {true, {}};
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      const auto* b = reinterpret_cast<const unsigned char*>(&a.sin6_addr) + 12;
      if (b[0] == 127) return {true, {}};
      return {false, std::string(reinterpret_cast<const char*>(b), 4)};
    }
    return {false, std::string(reinterpret_cast<const char*>(&a.sin6_addr), 8)};
  }
  return {false, {}};  // no address to count it under: only the total cap
}

Refusal admit(ServerState& state, const PeerKey& peer) {
  std::lock_guard lock(state.mu);
  if (state.closing) return Refusal::closing;
  // Remote peers share the total less the loopback reserve, so that no LAN
  // host can shut the front desk on this host out.
  const ServerLimits& limits = state.limits;
  if (state.openConnections >= limits.total ||
      (!peer.loopback && state.remoteConnections >= limits.total - std::min(limits.loopbackReserve, limits.total))) {
    return Refusal::total;
  }
  if (!peer.key.empty()) {
    auto it = state.perAddress.find(peer.key);
    if (it != state.perAddress.end() && it->second >= limits.perAddress) return Refusal::perAddress;
  }
  ++state.openConnections;
  state.peakConnections = std::max(state.peakConnections, state.openConnections);
  if (!peer.loopback) ++state.remoteConnections;
  if (!peer.key.empty()) ++state.perAddress[peer.key];
  return Refusal::none;
}

Admission::~Admission() {
  if (!server_) return;
  bool trim = false;
  {
    std::lock_guard lock(server_->mu);
    --server_->openConnections;
    if (!peer_.loopback) --server_->remoteConnections;
    if (!peer_.key.empty()) {
      auto it = server_->perAddress.find(peer_.key);
      if (it != server_->perAddress.end() && --it->second == 0) server_->perAddress.erase(it);
    }
    trim = server_->shouldTrim();
  }
  if (trim) server_->trimHeap();
}

}  // namespace webserver::detail
