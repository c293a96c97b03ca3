// Admission: a connection's place under the caps (server_limits.h).
// admit() decides under the server's lock whether
// a new connection may be served: loopback clients may use every slot,
// remote peers all but the loopback reserve, and each remote peer (an IPv4
// address, an IPv6 /64) at most the per-address cap. The Admission it gives
// releases the place when the connection ends, and gives freed heap back to
// the system when the count has fallen well below its peak.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

#include "webserver/server_state.h"

namespace webserver::detail {

// Where a connection comes from, for the caps: loopback (the front desk on
// this host) or a remote peer, and the key under which that peer's
// connections are counted against the per-address cap. The per-address cap
// stays: it keeps one LAN host from taking all the remote slots alone. An
// IPv4 peer is its address; an IPv6 peer its /64, the prefix that one host
// is given and within which it can pick addresses freely.
struct PeerKey {
  bool loopback = false;
  std::string key;
};

PeerKey peerKey(const sockaddr_storage& peer);

// A connection's place under the caps. Released when the connection ends.
class Admission {
 public:
  Admission(std::shared_ptr<ServerState> server, PeerKey peer) : server_(std::move(server)), peer_(std::move(peer)) {}
  Admission(Admission&& o) noexcept : server_(std::move(o.server_)), peer_(std::move(o.peer_)) {}
  Admission& operator=(Admission&&) = delete;
  ~Admission();

 private:
  std::shared_ptr<ServerState> server_;
  PeerKey peer_;
};

// Why a new connection is not served.
enum class Refusal { none, closing, total, perAddress };

// Takes the connection's place under the caps, or says why it has none.
Refusal admit(ServerState& state, const PeerKey& peer);

}  // namespace webserver::detail
