#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace testsupport {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpResponse::headerValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) values.push_back(v);
  }
  return values;
}

bool HttpResponse::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.first, name)) return true;
  }
  return false;
}

std::expected<HttpClient, std::string> HttpClient::connect(std::string_view host, std::uint16_t port,
                                                           std::chrono::milliseconds timeout) {
  const std::string h(host);
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, h.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    return std::unexpected("not a literal address: " + h);
  }
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errnoText("socket"));
  HttpClient client(fd);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno != EINTR) return std::unexpected(errnoText("connect"));
  }
  return client;
}

HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

void HttpClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

std::optional<std::string> HttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errnoText("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

bool HttpClient::fill(std::string& error) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) {
      error = "connection closed";
      return false;
    }
    if (errno == EINTR) continue;
    error = errno == EAGAIN || errno == EWOULDBLOCK ? "timed out" : errnoText("recv");
    return false;
  }
}

std::optional<std::string> HttpClient::readLine(std::string& line) {
  std::size_t end;
  std::string error;
  while ((end = buffer_.find("\r\n")) == std::string::npos) {
    if (!fill(error)) return error;
  }
  line.assign(buffer_, 0, end);
  buffer_.erase(0, end + 2);
  return std::nullopt;
}

std::optional<std::string> HttpClient::readExactly(std::size_t n, std::string& out) {
  std::string error;
  while (buffer_.size() < n) {
    if (!fill(error)) return error;
  }
  out.append(buffer_, 0, n);
  buffer_.erase(0, n);
  return std::nullopt;
}

std::expected<HttpResponse, std::string> HttpClient::readResponse(bool headRequest) {
  if (fd_ < 0) return std::unexpected("not connected");
  HttpResponse r;
  std::string line;
  if (auto e = readLine(line)) return std::unexpected("status line: " + *e);
  r.head = line + "\r\n";
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string::npos) return std::unexpected("bad status line: " + line);
  r.version = line.substr(0, sp1);
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  const std::string code = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  if (std::from_chars(code.data(), code.data() + code.size(), r.status).ec != std::errc{}) {
    return std::unexpected("bad status line: " + line);
  }
  if (sp2 != std::string::npos) r.reason = line.substr(sp2 + 1);

  for (;;) {
    if (auto e = readLine(line)) return std::unexpected("header: " + *e);
    r.head += line + "\r\n";
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return std::unexpected("bad header line: " + line);
    r.headers.emplace_back(line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1))));
  }

  if (headRequest || r.status < 200 || r.status == 204 || r.status == 304) return r;
  if (equalsIgnoreCase(r.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      if (auto e = readLine(line)) return std::unexpected("chunk size: " + *e);
      std::size_t size = 0;
      const auto res = std::from_chars(line.data(), line.data() + line.size(), size, 16);
      if (res.ec != std::errc{}) return std::unexpected("bad chunk size: " + line);
      if (size == 0) break;
      if (auto e = readExactly(size, r.body)) return std::unexpected("chunk: " + *e);
      if (auto e = readLine(line); e || !line.empty()) return std::unexpected("chunk end missing");
    }
    do {  // trailer section up to the empty line
      if (auto e = readLine(line)) return std::unexpected("trailer: " + *e);
    } while (!line.empty());
    return r;
  }
  if (r.hasHeader("Content-Length")) {
    const std::string value = r.header("Content-Length");
    std::size_t length = 0;
    if (std::from_chars(value.data(), value.data() + value.size(), length).ec != std::errc{}) {
      return std::unexpected("bad Content-Length: " + value);
    }
    if (auto e = readExactly(length, r.body)) return std::unexpected("body: " + *e);
    return r;
  }
  auto rest = readUntilClose();
  if (!rest) return std::unexpected("body: " + rest.error());
  r.body = std::move(*rest);
  return r;
}

std::expected<HttpResponse, std::string> HttpClient::roundTrip(std::string_view request, bool headRequest) {
  if (auto e = send(request)) return std::unexpected(*e);
  return readResponse(headRequest);
}

std::expected<std::string, std::string> HttpClient::readUntilClose() {
  if (fd_ < 0) return std::unexpected("not connected");
  std::string error;
  for (;;) {
    if (fill(error)) continue;
    if (error == "connection closed" || error.find("Connection reset") != std::string::npos) break;
    return std::unexpected(error);
  }
  return std::exchange(buffer_, {});
}

std::string httpRequest(std::string_view method, std::string_view target, std::string_view extraHeaders) {
  std::string r;
  r.append(method);
  r.push_back(' ');
  r.append(target);
  r.append(" HTTP/1.1\r\nHost: test\r\n");
  r.append(extraHeaders);
  r.append("\r\n");
  return r;
}

}  // namespace testsupport
