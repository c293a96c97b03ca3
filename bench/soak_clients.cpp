// soak_clients HOST PORT CLIENTS SECONDS: clients that behave like the pages
// of a front desk, each on a thread of its own, for SECONDS seconds:
//   6 in 10 poll GET /api/GetSAMID every 200-500 ms on a kept-alive
//     connection (every third of them as JSONP);
//   1 in 10 reads a card (GET /api/ReadMsg, half with NoPhoto) every 2-5 s;
//   1 in 10 opens a new connection for each poll and asks to close it;
//   1 in 10 asks for a card and hangs up in the middle of the reply;
//   1 in 10 sends polls and never reads a reply.
// Every reply that is read must be status 200 with a reply record. Prints one
// summary line; exits 1 when a reply was wrong or a connection failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<long> sent{0}, ok{0}, busy{0}, wrong{0}, failed{0}, dropped{0};
sockaddr_in target{};
Clock::time_point deadline;

int connectTo() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one reply (head and Content-Length body); false on a broken connection.
bool readReply(int fd, std::string& buffer, int& status, std::string& body) {
  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  status = std::atoi(buffer.c_str() + 9);
  std::size_t length = 0;
  const std::size_t cl = buffer.find("Content-Length: ");
  if (cl != std::string::npos && cl < headEnd) length = std::strtoul(buffer.c_str() + cl + 16, nullptr, 10);
  while (buffer.size() < headEnd + 4 + length) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  body = buffer.substr(headEnd + 4, length);
  buffer.erase(0, headEnd + 4 + length);
  return true;
}

void judge(int status, const std::string& body) {
  if (status != 200 || body.find("\"code\":\"") == std::string::npos) {
    ++wrong;
    if (wrong < 5) std::fprintf(stderr, "wrong reply: status %d, body %.200s\n", status, body.c_str());
    return;
  }
  ++ok;
  if (body.find("\"code\":\"-6\"") != std::string::npos) ++busy;
}

std::string request(const std::string& target, bool close = false) {
  return "GET " + target + " HTTP/1.1\r\nHost: soak\r\nOrigin: http://desk.local\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n";
}

void pause(std::mt19937& rng, int lo, int hi) {
  const auto until = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution(lo, hi)(rng));
  while (Clock::now() < std::min(until, deadline)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// One kept-alive connection, reconnecting when the server closes it.
void keptAlive(int id, const std::string& path, int lo, int hi) {
  std::mt19937 rng(static_cast<unsigned>(id));
  int fd = -1;
  std::string buffer;
  while (Clock::now() < deadline) {
    if (fd < 0 && (fd = connectTo()) < 0) {
      ++failed;
      pause(rng, lo, hi);
      continue;
    }
    ++sent;
    int status = 0;
    std::string body;
    if (!sendAll(fd, request(path)) || !readReply(fd, buffer, status, body)) {
      ++failed;
      ::close(fd);
      fd = -1;
      buffer.clear();
    } else {
      judge(status, body);
    }
    pause(rng, lo, hi);
  }
  if (fd >= 0) ::close(fd);
}

void client(int id) {
  std::mt19937 rng(static_cast<unsigned>(id) * 7919u);
  switch (id % 10) {
    case 6:
      keptAlive(id, id % 20 == 6 ? "/api/ReadMsg?NoPhoto=1" : "/api/ReadMsg", 2000, 5000);
      return;
    case 7:  // a new connection for every poll
      while (Clock::now() < deadline) {
        const int fd = connectTo();
        std::string buffer, body;
        int status = 0;
        ++sent;
        if (fd < 0 || !sendAll(fd, request("/api/GetSAMID", true)) || !readReply(fd, buffer, status, body)) {
          ++failed;
        } else {
          judge(status, body);
        }
        if (fd >= 0) ::close(fd);
        pause(rng, 200, 500);
      }
      return;
    case 8:  // hangs up in the middle of a card reply
      while (Clock::now() < deadline) {
        const int fd = connectTo();
        if (fd < 0) {
          ++failed;
        } else {
          ++sent;
          char part[100];
          if (sendAll(fd, request("/api/ReadMsg"))) (void)::recv(fd, part, sizeof part, 0);
          ::close(fd);
          ++dropped;
        }
        pause(rng, 1000, 2000);
      }
      return;
    case 9: {  // sends and never reads
      const int fd = connectTo();
      if (fd < 0) {
        ++failed;
        return;
      }
      const std::string poll = request("/api/GetSAMID");
      while (Clock::now() < deadline) {
        if (::send(fd, poll.data(), poll.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) ++sent;
        pause(rng, 200, 500);
      }
      ::close(fd);
      return;
    }
    default:
      keptAlive(id, id % 3 == 0 ? "/api/GetSAMID?callback=cb_" + std::to_string(id) : "/api/GetSAMID", 200, 500);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST PORT CLIENTS SECONDS\n", argv[0]);
    return 2;
  }
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  if (::inet_pton(AF_INET, argv[1], &target.sin_addr) != 1) return 2;
  const int clients = std::atoi(argv[3]);
  deadline = Clock::now() + std::chrono::seconds(std::atoi(argv[4]));

  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) threads.emplace_back(client, i);
  for (auto& t : threads) t.join();
  std::printf("requests %ld replies-ok %ld busy %ld wrong %ld failed %ld hung-up %ld\n", sent.load(), ok.load(),
              busy.load(), wrong.load(), failed.load(), dropped.load());
  return wrong == 0 && failed == 0 ? 0 : 1;
}
