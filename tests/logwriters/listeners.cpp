#include "listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace logwriters_test {

namespace {

int bindInet(const std::string& host, int port, int type, int* boundPort) {
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return -1;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return -1;
    len = sizeof *a;
  }
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *boundPort = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

int bindUnix(const std::filesystem::path& path, int type) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (type != SOCK_DGRAM && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

SSL_CTX* serverContext(const std::filesystem::path& cert, const std::filesystem::path& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("cannot load the test certificate");
  return ctx;
}

std::unique_ptr<StreamListener> StreamListener::tcp(const std::string& host, int port, SSL_CTX* tls,
                                                    bool answer) {
  int bound = 0;
  const int fd = bindInet(host, port, SOCK_STREAM, &bound);
  if (fd < 0) return nullptr;
  return std::unique_ptr<StreamListener>(new StreamListener(fd, bound, tls, answer));
}

std::unique_ptr<StreamListener> StreamListener::unixSocket(const std::filesystem::path& path, int type) {
  const int fd = bindUnix(path, type);
  if (fd < 0) return nullptr;
  return std::unique_ptr<StreamListener>(new StreamListener(fd, 0, nullptr, true));
}

StreamListener::StreamListener(int fd, int port, SSL_CTX* tls, bool answer)
    : fd_(fd), port_(port), tls_(tls), answer_(answer), thread_(&StreamListener::run, this) {}

StreamListener::~StreamListener() { stop(); }

void StreamListener::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void StreamListener::run() {
  struct Conn {
    int fd;
    SSL* ssl;
    std::size_t index;
  };
  std::vector<Conn> conns;
  while (!stop_) {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c.fd, static_cast<short>(answer_ ? POLLIN : 0), 0});
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        SSL* ssl = nullptr;
        if (tls_ && answer_) {
          ssl = SSL_new(tls_);
          SSL_set_fd(ssl, c);
          if (SSL_accept(ssl) != 1) {  // a client that rejects us ends here
            SSL_free(ssl);
            ::close(c);
            continue;
          }
        }
        std::lock_guard lock(mu_);
        received_.emplace_back();
        conns.push_back({c, ssl, received_.size() - 1});
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Conn& c = conns[i - 1];
      char buf[4096];
      const int n = c.ssl ? SSL_read(c.ssl, buf, sizeof buf) : static_cast<int>(::read(c.fd, buf, sizeof buf));
      if (n > 0) {
        std::lock_guard lock(mu_);
        received_[c.index].append(buf, static_cast<std::size_t>(n));
      } else {
        if (c.ssl) SSL_free(c.ssl);
        ::close(c.fd);
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
  }
  for (auto& c : conns) {
    if (c.ssl) SSL_free(c.ssl);
    ::close(c.fd);
  }
}

std::vector<std::string> StreamListener::received() {
  std::lock_guard lock(mu_);
  return received_;
}

int StreamListener::connections() {
  std::lock_guard lock(mu_);
  return static_cast<int>(received_.size());
}

bool StreamListener::waitForBytes(std::size_t bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    std::size_t total = 0;
    for (const auto& s : received()) total += s.size();
    if (total >= bytes) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::unique_ptr<DatagramListener> DatagramListener::udp(const std::string& host, int port) {
  int bound = 0;
  const int fd = bindInet(host, port, SOCK_DGRAM, &bound);
  if (fd < 0) return nullptr;
  return std::unique_ptr<DatagramListener>(new DatagramListener(fd, bound));
}

std::unique_ptr<DatagramListener> DatagramListener::unixSocket(const std::filesystem::path& path) {
  const int fd = bindUnix(path, SOCK_DGRAM);
  if (fd < 0) return nullptr;
  return std::unique_ptr<DatagramListener>(new DatagramListener(fd, 0));
}

DatagramListener::DatagramListener(int fd, int port) : fd_(fd), port_(port), thread_(&DatagramListener::run, this) {}

DatagramListener::~DatagramListener() { stop(); }

void DatagramListener::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void DatagramListener::run() {
  while (!stop_) {
    if (!readable(fd_, 20)) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) continue;
    std::lock_guard lock(mu_);
    received_.emplace_back(buf, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> DatagramListener::received() {
  std::lock_guard lock(mu_);
  return received_;
}

bool DatagramListener::waitForCount(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (received().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

Blackhole::Blackhole() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 0) != 0)
    throw std::runtime_error("blackhole listener");
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Connect until one no longer completes: the queue is full from then on.
  for (int i = 0; i < 16; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers_.push_back(c);
    pollfd p{c, POLLOUT, 0};
    if (::poll(&p, 1, 200) == 0) return;
  }
  throw std::runtime_error("blackhole listener: the accept queue never filled");
}

Blackhole::~Blackhole() {
  for (int c : fillers_) ::close(c);
  if (fd_ >= 0) ::close(fd_);
}

StallingMailServer::StallingMailServer(Stage silentAt) : silentAt_(silentAt) {
  fd_ = bindInet("127.0.0.1", 0, SOCK_STREAM, &port_);
  if (fd_ < 0) throw std::runtime_error("cannot listen for the mail server");
  thread_ = std::thread(&StallingMailServer::run, this);
}

StallingMailServer::~StallingMailServer() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

std::vector<std::string> StallingMailServer::mails() {
  std::lock_guard lock(mu_);
  return mails_;
}

void StallingMailServer::run() {
  while (!stop_) {
    if (!readable(fd_, 50)) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serve(c);
    ::close(c);
  }
}

void StallingMailServer::serve(int fd) {
  auto say = [&](std::string_view text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
  bool silent = silentAt_ == Stage::Greeting;
  if (!silent) say("220 stall.test ESMTP\r\n");
  std::string in;
  bool inData = false;
  while (!stop_) {
    if (!readable(fd, 50)) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    in.append(buf, static_cast<std::size_t>(n));
    for (;;) {
      if (inData) {
        const auto end = in.find("\r\n.\r\n");
        if (end == std::string::npos) break;
        {
          std::lock_guard lock(mu_);
          mails_.push_back(in.substr(0, end + 2));
        }
        in.erase(0, end + 5);
        inData = false;
        if (silentAt_ == Stage::EndOfData) silent = true;
        if (!silent) say("250 OK\r\n");
        continue;
      }
      const auto eol = in.find("\r\n");
      if (eol == std::string::npos) break;
      const std::string cmd = in.substr(0, eol);
      in.erase(0, eol + 2);
      if (silent) continue;
      if (cmd.starts_with("EHLO") || cmd.starts_with("HELO")) {
        say("250 stall.test\r\n");
      } else if (cmd.starts_with("DATA")) {
        say("354 go on\r\n");
        inData = true;
      } else if (cmd.starts_with("QUIT")) {
        if (silentAt_ == Stage::Quit) {
          silent = true;
        } else {
          say("221 bye\r\n");
          return;
        }
      } else {
        say("250 OK\r\n");
      }
    }
  }
}

}  // namespace logwriters_test
