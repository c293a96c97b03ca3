// Real peers for the connection writer's tests, all on loopback or unix
// sockets: a stream listener (TCP or unix, optionally TLS) that keeps what
// each accepted connection sent, and a datagram socket (UDP or unix) that
// keeps every datagram. Each runs one thread until stop() or destruction.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace logwriters_test {

class StreamListener {
 public:
  // TCP on `host` (an IP literal) and `port` (0: any free port).
  static std::unique_ptr<StreamListener> tcp(const std::string& host, int port = 0, SSL_CTX* tls = nullptr,
                                             bool answer = true);
  // A unix stream (or sequenced-packet) socket at `path`.
  static std::unique_ptr<StreamListener> unixSocket(const std::filesystem::path& path, int type);
  ~StreamListener();

  int port() const { return port_; }
  // What each connection sent, in the order of acceptance.
  std::vector<std::string> received();
  int connections();
  // Waits until the connections together sent `bytes` bytes.
  bool waitForBytes(std::size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void stop();

 private:
  StreamListener(int fd, int port, SSL_CTX* tls, bool answer);
  void run();

  int fd_;
  int port_;
  SSL_CTX* tls_;
  bool answer_;  // false: accept, then never read nor answer
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

class DatagramListener {
 public:
  static std::unique_ptr<DatagramListener> udp(const std::string& host, int port = 0);
  static std::unique_ptr<DatagramListener> unixSocket(const std::filesystem::path& path);
  ~DatagramListener();

  int port() const { return port_; }
  std::vector<std::string> received();
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void stop();

 private:
  DatagramListener(int fd, int port);
  void run();

  int fd_;
  int port_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A loopback TCP port that never answers: its listener's accept queue is full
// and nobody accepts, so a connect waits until its time-out.
class Blackhole {
 public:
  Blackhole();
  ~Blackhole();
  Blackhole(const Blackhole&) = delete;
  Blackhole& operator=(const Blackhole&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A mail server on 127.0.0.1 that follows the SMTP dialogue (no TLS, no
// authentication) up to `silentAt` and from there on reads everything and
// answers nothing, as a stalled server does. Mails it accepted whole are kept.
class StallingMailServer {
 public:
  enum class Stage { Greeting, EndOfData, Quit, Never };
  explicit StallingMailServer(Stage silentAt);
  ~StallingMailServer();
  int port() const { return port_; }
  std::vector<std::string> mails();

 private:
  void run();
  void serve(int fd);

  Stage silentAt_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> mails_;
  std::thread thread_;
};

// A server context with the certificate and key files.
SSL_CTX* serverContext(const std::filesystem::path& cert, const std::filesystem::path& key);

}  // namespace logwriters_test
