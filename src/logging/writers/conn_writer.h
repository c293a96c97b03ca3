// ConnWriter: sends each line over a network connection: TCP ("tcp", "tcp4",
// "tcp6"), UDP ("udp", "udp4", "udp6") or a unix socket ("unix" stream,
// "unixgram" datagram, "unixpacket" sequenced packets), optionally in TLS.
//
// The connection is opened at the first line, and again for the line after a
// failed write; with reconnectOnMsg every line gets a connection of its own,
// closed after the write. Before a line goes out on a kept stream connection
// the writer looks whether the peer has hung up; if so it opens a new
// connection for this line instead of losing it to a dead socket. Each line is
// one write; a failure fails the line, which is not retried, and closes the
// connection. Over a datagram kind (UDP, unixgram, unixpacket) every line is
// one datagram of its own (keepsLinesApart(), so a buffer in front hands
// lines over one by one); a line over the datagram limit is dropped and
// counted, and the peer stays healthy: the next line goes out as usual. TCP connections get keep-alive (idle 15 s, probes every 15 s).
// TLS verifies the server's certificate and name against the system's
// authorities (OpenSSL's default paths, which honour SSL_CERT_FILE and
// SSL_CERT_DIR) unless insecureSkipVerify; an address without a host (":port")
// then fails, as there is no name to verify.
//
// Time-outs: connecting (and the TLS handshake) takes at most connectTimeout,
// each write at most writeTimeout; name resolution uses the system resolver's
// own limits. After a failed connect or write the peer is in an outage (see
// peer_outage.h): lines are dropped for a back-off, the outage is reported
// once and its end with the count of lost lines, so a dead peer costs one
// time-out per try, not per line; lines of the back-off are held and sent at
// the next try (close() makes one last try for them). The configuration puts the writer behind a
// BackgroundWriter, so even that time-out is never the logger's. A mutex
// guards the writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "logging/writers/peer_outage.h"
#include "logging/writers/writer.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace logging {

struct ConnOptions {
  std::string net;   // network kind
  std::string addr;  // "host:port", "[v6]:port", or a socket path for unix kinds
  bool reconnectOnMsg = false;
  bool tls = false;
  bool insecureSkipVerify = false;
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds writeTimeout{5000};
  BackOff backOff{};
};

class ConnWriter : public Writer {
 public:
  explicit ConnWriter(ConnOptions options);
  ~ConnWriter() override;

  std::optional<Error> write(std::string_view line) override;
  std::optional<Error> close() override;
  bool keepsLinesApart() const override;

 private:
  std::optional<Error> connect();
  std::optional<Error> startTls(const std::string& host);
  std::optional<Error> send(std::string_view line);
  // Sends one line, connecting first when needed; lineFault when the line,
  // not the peer, is at fault (a datagram over the limit).
  std::optional<Error> deliver(std::string_view line, bool& lineFault);
  // A try during an outage: the held lines, then `line`.
  std::optional<Error> tryHeld(std::optional<std::string_view> line);
  bool peerGone() const;
  void disconnect();

  const ConnOptions opt_;
  std::mutex mu_;
  int fd_ = -1;
  bool stream_ = false;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  PeerOutage outage_;
  int sendErrno_ = 0;             // errno of the last failed send, 0 for other failures
  std::uint64_t oversized_ = 0;   // datagrams over the limit, dropped
};

}  // namespace logging
