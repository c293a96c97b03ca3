// HttpClient: a raw-socket HTTP/1.x client for tests. It sends exactly the
// bytes it is given and reads one full response at a time: the status line,
// the headers in order as received, and the body by Content-Length, by
// chunked transfer coding or up to the end of the connection. A connection
// can carry any number of requests (keep-alive). Every socket operation gives
// up after the client's time-out (10 s unless set), so a test never hangs.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, values trimmed
  std::string body;
  std::string head;  // the raw status line and header lines, up to and with the empty line

  // The first value of the header (name in any case), or "".
  std::string header(std::string_view name) const;
  std::vector<std::string> headerValues(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

class HttpClient {
 public:
  // Connects to a literal IPv4 or IPv6 address ("127.0.0.1", "::1").
  static std::expected<HttpClient, std::string> connect(
      std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the bytes as they are; an error text on failure.
  std::optional<std::string> send(std::string_view bytes);

  // Reads the next response. With headRequest the response has no body,
  // whatever its headers announce (the answer to HEAD). Interim responses
  // (1xx) are returned on their own.
  std::expected<HttpResponse, std::string> readResponse(bool headRequest = false);

  // send() and readResponse().
  std::expected<HttpResponse, std::string> roundTrip(std::string_view request, bool headRequest = false);

  // Reads until the server closes the connection; returns what came before
  // the end (empty when the server closed without a reply). An error when
  // the time-out passes first.
  std::expected<std::string, std::string> readUntilClose();

  void shutdownWrite();
  void close();
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  explicit HttpClient(int fd) : fd_(fd) {}
  // Reads more bytes into buffer_; false at the end of the stream or on error.
  bool fill(std::string& error);
  std::optional<std::string> readLine(std::string& line);  // without CRLF
  std::optional<std::string> readExactly(std::size_t n, std::string& out);

  int fd_ = -1;
  std::string buffer_;  // received, not yet consumed
};

// "<method> <target> HTTP/1.1\r\nHost: test\r\n" + extraHeaders + "\r\n";
// extraHeaders holds whole lines, each ending in "\r\n".
std::string httpRequest(std::string_view method, std::string_view target, std::string_view extraHeaders = "");

}  // namespace testsupport
