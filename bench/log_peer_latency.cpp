// A caller's worst latency when a network log peer is dead or stuck.
//
// One asynchronous logger (the default kind), loaded from a configuration
// document, with two writers: a console writer into a pipe, read by a thread that notes when each line arrives, and
// a network writer whose peer misbehaves:
//   blackhole    conn tcp to a loopback listener whose accept queue is full and
//                that never accepts: every connect waits for its time-out
//   never-reads  conn tcp to a listener that accepts and never reads (its
//                receive buffer is small): writes wait for their time-out
//   smtp         smtp to the blackholed listener
// The writers keep their real time-outs (5 s for conn, 10 s for smtp). One
// caller logs `rate` lines a second for `seconds` seconds; every call is
// timed. A watchdog stops the run at the deadline even when a call is still
// blocked (that call then counts with the time it has waited so far, marked
// ">="). Printed: the worst call, the longest gap between console lines, and
// how many lines the console got.
//
// Usage: log_peer_latency CASE [seconds [rate]]   (defaults 30 s, 2000 lines/s)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "logging/config/log_config.h"
#include "logging/core/logger.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A loopback TCP listener. Blackholed: backlog 0, its queue filled by
// connections of our own, never accepting. Otherwise a thread accepts and
// keeps every connection without reading.
struct Peer {
  int fd = -1;
  int port = 0;
  std::vector<int> held;
  std::thread acceptor;
  std::atomic<bool> stop{false};

  explicit Peer(bool blackhole) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 0) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    if (blackhole) {
      // Fill the accept queue until a connect no longer completes.
      for (int i = 0; i < 16; ++i) {
        const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        held.push_back(c);
        pollfd p{c, POLLOUT, 0};
        if (::poll(&p, 1, 300) == 0) break;
      }
    } else {
      acceptor = std::thread([this] {
        while (!stop) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) <= 0) continue;
          const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) held.push_back(c);
        }
      });
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s blackhole|never-reads|smtp [seconds [rate]]\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const int runSeconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 2000;
  if (which != "blackhole" && which != "never-reads" && which != "smtp") return 2;
  // Internal-error lines of the writers would flood the terminal.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, STDERR_FILENO);

  auto* peer = new Peer(which != "never-reads");  // left alive: the run ends with _exit
  const std::string addr = "127.0.0.1:" + std::to_string(peer->port);

  int console[2];
  if (::pipe2(console, O_CLOEXEC) != 0) return 1;
  // Built from a configuration document, as the service builds it.
  const std::string peerElement =
      which == "smtp" ? "<smtp senderaddress=\"service@example.org\" sendername=\"service\" hostname=\"127.0.0.1\" "
                        "hostport=\"" + std::to_string(peer->port) +
                            "\" username=\"\" password=\"\"><recipient address=\"admin@example.org\"/></smtp>"
                      : "<conn net=\"tcp\" addr=\"" + addr + "\"/>";
  auto made = logging::loadLoggerFromText("<logconfig><outputs><console/>" + peerElement + "</outputs></logconfig>",
                                          {.consoleFd = console[1]});
  if (!made) {
    std::fprintf(stdout, "%s\n", made.error().text.c_str());
    return 1;
  }
  auto* logger = new std::shared_ptr<logging::Logger>(std::move(*made));  // never destroyed

  // Console reader: the longest gap between two arriving lines.
  std::atomic<long long> consoleLines{0};
  std::atomic<double> worstGap{0};
  std::atomic<long long> lastLineNs{std::chrono::nanoseconds(Clock::now().time_since_epoch()).count()};
  std::thread([&] {
    auto last = Clock::now();
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(console[0], buf, sizeof buf);
      if (n <= 0) return;
      const auto now = Clock::now();
      long long lines = 0;
      for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
      if (lines > 0) {
        worstGap = std::max(worstGap.load(), seconds(now - last));
        last = now;
        lastLineNs = std::chrono::nanoseconds(now.time_since_epoch()).count();
        consoleLines += lines;
      }
    }
  }).detach();

  const std::string filler(150, 'x');
  std::atomic<long long> callStartNs{0};  // 0: no call in progress
  std::atomic<double> worstCall{0};
  std::atomic<long long> calls{0};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(runSeconds);
  std::thread([&] {
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / std::max(rate, 1));
    auto next = Clock::now();
    while (Clock::now() < deadline) {
      const auto a = Clock::now();
      callStartNs = std::chrono::nanoseconds(a.time_since_epoch()).count();
      (*logger)->log(logging::LogLevel::Info, std::source_location::current(),
                     {"line ", std::to_string(calls.load()), " ", filler});
      const auto b = Clock::now();
      callStartNs = 0;
      worstCall = std::max(worstCall.load(), seconds(b - a));
      ++calls;
      next += period;
      std::this_thread::sleep_until(next);
    }
  }).detach();

  std::this_thread::sleep_until(deadline);
  std::this_thread::sleep_for(50ms);
  bool blocked = false;
  if (const long long s = callStartNs.load(); s != 0) {
    const double waited = seconds(Clock::now().time_since_epoch() - std::chrono::nanoseconds(s));
    if (waited > worstCall) {
      worstCall = waited;
      blocked = true;
    }
  }
  const double sinceLast =
      seconds(Clock::now().time_since_epoch() - std::chrono::nanoseconds(lastLineNs.load()));
  if (sinceLast > worstGap) worstGap = sinceLast;
  std::printf("%-12s run %d s at %d lines/s: calls %lld, worst call %s%.3f s, longest console gap "
              "%.3f s, console lines %lld\n",
              which.c_str(), runSeconds, rate, calls.load(), blocked ? ">=" : "", worstCall.load(),
              worstGap.load(), consoleLines.load());
  std::fflush(stdout);
  ::_exit(0);
}
