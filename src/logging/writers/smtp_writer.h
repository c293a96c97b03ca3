// SmtpWriter: sends every line as one mail, through libcurl.
//
// The message is "From: <name> <<address>>", "Subject: <subject>", the extra
// header lines in order, an empty line and the line as the body (line feeds
// go out as CR LF). The writer connects to host:port, switches to TLS with
// STARTTLS when the server offers it, verifying the server under `host`, and
// authenticates with PLAIN when the server offers authentication. The user
// name and password leave the machine only over TLS or to the local host
// ("localhost", "127.0.0.1", "::1"): for any other host with a user name set,
// TLS is required and a server without STARTTLS fails the mail before any
// credential is sent.
//
// Trust: the system's authorities, or, when caCertDirs is not empty, only the
// certificates in the regular files ending in ".pem" of those directories,
// read anew for every mail (a directory that cannot be listed gives "cannot
// read directory: <path>: <reason>", a file that cannot be read "cannot read
// file: <path>: <reason>", no certificate in any of them, no ".pem" file at
// all included, "invalid PEM content"; "invalid PEM file paths" is for no
// directory listed).
//
// Time-outs: connectTimeout to connect, totalTimeout for the whole mail,
// every wait for a server reply and the QUIT at the end included (a server
// that takes the envelope and never answers the end of the data costs one
// totalTimeout, not libcurl's two-minute reply wait on top). cancel(), from
// any thread, ends a mail under way within about a second. A failure fails
// the line; nothing is retried. After a failure the server is
// in an outage (see peer_outage.h): lines are held for a back-off and sent
// at the next try, the outage reported once and its end with the count of
// lost lines. The
// configuration puts the writer behind a BackgroundWriter, so its time-outs
// are never the logger's. The connection and the
// authority files are opened close-on-exec.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/writers/peer_outage.h"
#include "logging/writers/writer.h"

namespace logging {

struct SmtpOptions {
  std::string senderAddress;
  std::string senderName;
  std::string host;
  int port = 25;
  std::string username;
  std::string password;
  std::string subject = "Diagnostic message from server: ";
  std::vector<std::string> recipients;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::vector<std::string> caCertDirs;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{30000};
  BackOff backOff{};
};

class SmtpWriter : public Writer {
 public:
  explicit SmtpWriter(SmtpOptions options);
  std::optional<Error> write(std::string_view line) override;
  std::optional<Error> close() override;
  void cancel() override { cancel_.store(true); }

  // The message as it goes over the wire for `line` (CR LF line ends).
  std::string message(std::string_view line) const;
  // The trusted authorities read from caCertDirs, as PEM text.
  std::expected<std::string, Error> loadAuthorities() const;

 private:
  std::optional<Error> send(std::string_view line);
  // A try during an outage: the held lines, then `line`.
  std::optional<Error> tryHeld(std::optional<std::string_view> line);
  std::string peerName() const;

  const SmtpOptions opt_;
  std::mutex mu_;
  PeerOutage outage_;
  std::atomic<bool> cancel_{false};
};

}  // namespace logging
