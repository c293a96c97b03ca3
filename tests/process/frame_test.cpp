// The HTTP frame of the installed service under clients that misbehave:
// idle connections by the thousand, slow senders, replies nobody reads, too
// many connections from one address, a failure taking one connection, a
// reconnect loop at the cap, clients that leave while the reader tool runs,
// and a port that is taken. Time-outs and caps are shortened through the
// frame's test variable, CORVELLE_TEST_HTTP_LIMITS.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "card_keys.h"
#include "http_client.h"
#include "install_fixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A reader tool stand-in: "-v" answers the version; with the file "hold" it
// takes it away, records "<parent pid> <own pid>" in pids.txt and sleeps for
// 30 s (ignoring SIGTERM when "ignore_term" exists); with "slow" it sleeps a
// second; with "long" it answers code 7 after 2.5 s; with "big" it prints a
// record with a 1 MB photo; otherwise a success record.
constexpr const char* kStandIn = R"SH(#!/bin/bash
if [ "$1" = "-v" ]; then echo -n v1; exit 0; fi
if [ -f hold ]; then
  rm -f hold
  [ -f ignore_term ] && trap '' TERM
  echo "$PPID $$" > pids.tmp && mv pids.tmp pids.txt
  exec sleep 30
fi
[ -f slow ] && sleep 1
if [ -f long ]; then sleep 2.5; echo '{"code":"7"}'; exit 0; fi
if [ -f big ]; then
  printf '{"code":"0","photobase64":"'; head -c 1048576 /dev/zero | tr '\0' 'A'; printf '"}'
  exit 0
fi
echo '{"code":"0","retcode":"0x90"}'
)SH";

std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> m;
  for (const auto& l : logLines(out)) m.push_back(l.level + " " + l.message);
  return m;
}

std::size_t countEntries(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

std::size_t threadsOf(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/task"); }
std::size_t descriptorsOf(pid_t pid) { return countEntries("/proc/" + std::to_string(pid) + "/fd"); }

bool raiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur >= wanted;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// When the server closes the connection: the time from now until the end
// of the stream (or a reset), with what came before it; nothing after timeout.
struct Closed {
  std::chrono::milliseconds after;
  std::string bytes;
};
std::optional<Closed> waitForClose(int fd, std::chrono::milliseconds timeout) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto deadline = t0 + timeout;
  std::string got;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    return Closed{std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0), got};
  }
}

class Frame : public ::testing::Test {
 protected:
  void startService(const std::string& limits = "") {
    inst_.writeConfig(R"({"serverPort":"0"})");
    writeFile(inst_.reader() / "a.out", kStandIn, 0755);
    std::vector<std::string> env;
    if (!limits.empty()) env.push_back("CORVELLE_TEST_HTTP_LIMITS=" + limits);
    proc_ = inst_.start(true, env);
    port_ = waitForListeningPort(*proc_);
    ASSERT_NE(port_, 0) << proc_->stdoutText();
  }

  // A client of the service. Without one the test cannot go on: the failure
  // is thrown, and GoogleTest reports it and tears the test down, rather than
  // a client being made out of nothing.
  HttpClient connect(const char* host = "127.0.0.1") {
    auto c = HttpClient::connect(host, port_, 30s);
    if (!c) throw std::runtime_error("connect to the service: " + c.error());
    return std::move(*c);
  }

  std::expected<HttpResponse, std::string> get(const std::string& target) {
    auto c = HttpClient::connect("127.0.0.1", port_, 30s);
    if (!c) return std::unexpected(c.error());
    return c->roundTrip(httpRequest("GET", target));
  }

  void touch(const std::string& name) { inst_.readerFile(name, ""); }

  // A client with a small receive buffer that asks for a card read and never
  // reads the reply: its socket in fd.
  void askForACardAndNeverRead(int& fd) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request = httpRequest("GET", "/api/ReadMsg");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  }

  void stalledStandardOutput(const std::string& logConfig);

  InstallFixture inst_;
  std::unique_ptr<ChildProcess> proc_;
  std::uint16_t port_ = 0;
};

}  // namespace

// Each idle connection is a socket, not a thread, and a card read meanwhile
// is answered at once.
TEST_F(Frame, ThousandsOfIdleConnectionsCostNoThread) {
  const std::size_t count = 5000;
  if (!raiseDescriptorLimit(count + 200)) GTEST_SKIP() << "descriptor limit below " << count + 200;
  startService("total=" + std::to_string(count + 100));  // above the 4,096 of the service
  std::vector<HttpClient> idle;
  idle.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto c = HttpClient::connect("127.0.0.1", port_, 30s);
    ASSERT_TRUE(c) << i << ": " << c.error();
    idle.push_back(std::move(*c));
  }
  ASSERT_TRUE(eventually([&] { return descriptorsOf(proc_->pid()) >= count; }, 20s))
      << descriptorsOf(proc_->pid());
  EXPECT_LT(threadsOf(proc_->pid()), 20u);

  const auto t0 = std::chrono::steady_clock::now();
  auto r = get("/api/ReadMsg");
  ASSERT_TRUE(r) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_NE(r->body.find("\"code\":\"0\""), std::string::npos) << r->body;
  EXPECT_LT(threadsOf(proc_->pid()), 20u);
  // And every idle connection is still served.
  for (std::size_t i = 0; i < count; i += 499) {
    auto again = idle[i].roundTrip(httpRequest("OPTIONS", "/api/ReadMsg"));
    ASSERT_TRUE(again) << i << ": " << again.error();
    EXPECT_EQ(again->status, 204);
  }
}

// Idle connections, requests sent a byte at a time and replies nobody reads
// are closed after their time-outs; a handler that runs longer than all of
// them is not.
TEST_F(Frame, TimeOutsCloseSlowClientsButNeverARunningHandler) {
  startService("idle_ms=1000,request_ms=1500,write_ms=1000");

  {  // idle from the start, and idle after a request
    const auto t0 = std::chrono::steady_clock::now();
    HttpClient fresh = connect();
    HttpClient used = connect();
    ASSERT_TRUE(used.roundTrip(httpRequest("GET", "/nothing")));
    for (HttpClient* c : {&fresh, &used}) {
      auto closed = waitForClose(c->fd(), 5s);
      ASSERT_TRUE(closed);
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
      EXPECT_EQ(closed->bytes, "");
    }
  }

  {  // slowloris: one header byte every 200 ms, closed 1.5 s after the first
    HttpClient slow = connect();
    const std::string request = httpRequest("GET", "/api/ReadMsg", "X-Slow: " + std::string(100, 'a') + "\r\n");
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<std::chrono::milliseconds> closedAfter;
    for (std::size_t i = 0; i < request.size() - 1 && !closedAfter; ++i) {
      (void)::send(slow.fd(), request.data() + i, 1, MSG_NOSIGNAL);
      pollfd p{slow.fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char b;
        EXPECT_LE(::recv(slow.fd(), &b, 1, 0), 0) << "a reply to half a request";
        closedAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      }
    }
    ASSERT_TRUE(closedAfter) << "never closed";
    EXPECT_GE(*closedAfter, 1300ms);
    EXPECT_LE(*closedAfter, 4000ms);
  }

  {  // a handler running 2.5 s: longer than every time-out
    touch("long");
    auto r = get("/api/ReadMsg");
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(r->body.find("\"code\":\"7\""), std::string::npos) << r->body;
    std::filesystem::remove(inst_.reader() / "long");
  }

  {  // a 1 MB reply that is never read: reset after the write time-out
    touch("big");
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(askForACardAndNeverRead(fd));
    std::this_thread::sleep_for(3s);  // the tool's run, then 1 s without taking a byte
    auto closed = waitForClose(fd, 5s);
    ::close(fd);
    ASSERT_TRUE(closed);
    EXPECT_LT(closed->bytes.size(), 1048576u) << "the whole reply came through";
    std::filesystem::remove(inst_.reader() / "big");
    auto r = get("/api/ReadMsg");  // and the service serves on
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_NE(proc_->stdoutText().find("http server started"), std::string::npos);
}

// A failure while taking one connection (the test hook throws bad_alloc for
// the second) closes that connection only; the service keeps accepting.
TEST_F(Frame, FailureTakingOneConnectionClosesOnlyIt) {
  startService("fail_accept=2");
  HttpClient first = connect();
  HttpClient second = connect();
  auto closed = waitForClose(second.fd(), 5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->bytes, "");
  EXPECT_TRUE(proc_->waitForStdout("http: cannot serve a new connection: std::bad_alloc\n", 5s)) << proc_->stdoutText();
  for (int i = 0; i < 3; ++i) {
    auto r = get("/api/GetSAMID");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
  }
  auto r = first.roundTrip(httpRequest("GET", "/api/ReadMsg"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
}

// A client reconnecting as fast as it can at the total cap: each new
// connection is closed at once, and the log gets about one line a second.
TEST_F(Frame, ReconnectLoopAtTheCapWritesAboutALineASecond) {
  startService("total=4");
  std::vector<HttpClient> held;
  for (int i = 0; i < 4; ++i) held.push_back(connect());
  // At least 3.2 s and at least 100 refused connections, however slowly this
  // machine connects (a minute at most).
  const auto start = std::chrono::steady_clock::now();
  int refused = 0;
  while ((std::chrono::steady_clock::now() < start + 3200ms || refused < 100) &&
         std::chrono::steady_clock::now() < start + 60s) {
    auto c = HttpClient::connect("127.0.0.1", port_, 5s);
    ASSERT_TRUE(c) << c.error();
    auto closed = waitForClose(c->fd(), 5s);
    ASSERT_TRUE(closed);
    ++refused;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(1200ms);  // the count of the last second comes out
  const std::string out = proc_->stdoutText();
  std::size_t lines = 0;
  for (std::size_t at = out.find("http: too many connections (4); closed one from 127.0.0.1"); at != std::string::npos;
       at = out.find("http: too many connections (4)", at + 1)) {
    ++lines;
  }
  ASSERT_GE(refused, 100);
  EXPECT_GE(lines, 3u) << out;
  EXPECT_LE(lines, static_cast<std::size_t>(seconds) + 3) << refused << " refused in " << seconds << " s\n" << out;
  EXPECT_NE(out.find(" times since the last line)\n"), std::string::npos) << out;
  for (auto& c : held) {
    auto r = c.roundTrip(httpRequest("GET", "/nothing"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 404);
  }
}

// A client that goes away while the tool runs for it ends the run: the next
// request finds the reader free within 3 s, no tool process is left, one
// Info line says so, and nothing is written to the gone client.
TEST_F(Frame, ClientGoneEndsTheToolRun) {
  startService();
  struct Case {
    const char* target;
    bool ignoresTerm;
    bool reset;
  };
  const Case cases[] = {
      {"/api/ReadMsg?waitTime=30", false, false},
      {"/api/GetSAMID?callback=cb", false, true},
      {"/api/ReadMsg", true, false},
      {"/api/WaitRemoved?waitTime=30", false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    touch("hold");
    if (tc.ignoresTerm) touch("ignore_term");
    std::filesystem::remove(inst_.reader() / "pids.txt");
    {
      HttpClient c = connect();
      ASSERT_FALSE(c.send(httpRequest("GET", tc.target)));
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(inst_.reader() / "pids.txt"); }, 5s));
      auto busy = get("/api/GetSAMID");
      ASSERT_TRUE(busy) << busy.error();
      ASSERT_NE(busy->body.find("\"code\":\"-6\""), std::string::npos) << busy->body;
      if (tc.reset) {
        const linger rst{1, 0};
        ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &rst, sizeof rst);
      }
    }  // the client goes
    const auto gone = std::chrono::steady_clock::now();
    std::string body;
    ASSERT_TRUE(eventually(
        [&] {
          auto r = get("/api/ReadMsg");
          body = r ? r->body : r.error();
          return r && body.find("\"code\":\"0\"") != std::string::npos;
        },
        3s))
        << body;
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 3s);
    std::filesystem::remove(inst_.reader() / "ignore_term");

    std::ifstream pids(inst_.reader() / "pids.txt");
    pid_t parent = 0, tool = 0;
    pids >> parent >> tool;
    ASSERT_GT(tool, 0);
    for (pid_t p : {parent, tool}) {
      if (p == proc_->pid() || p <= 1) continue;  // the shell may have exec'd the tool
      EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(p)); }, 2s))
          << "process " << p << " is left";
    }
  }
  const auto m = messages(proc_->stdoutText());
  const auto gone = std::count_if(m.begin(), m.end(), [](const std::string& s) {
    return s.starts_with("Info 客户端已断开，读卡程序已结束: /api/");
  });
  EXPECT_EQ(gone, 4) << proc_->stdoutText();
  // The stop is the service's own doing: no Error line for the ended runs.
  EXPECT_EQ(std::count_if(m.begin(), m.end(),
                          [](const std::string& s) {
                            return s.starts_with("Error signal") || s.starts_with("Error exit status");
                          }),
            0)
      << proc_->stdoutText();
}

// A pipelined next request is not a client that went: both are answered in
// order, the first after its whole tool run.
TEST_F(Frame, PipelinedRequestIsNotADisconnect) {
  startService();
  touch("slow");
  HttpClient c = connect();
  ASSERT_FALSE(c.send(httpRequest("GET", "/api/ReadMsg?callback=first") + httpRequest("GET", "/nothing")));
  auto first = c.readResponse();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->body.starts_with("first({")) << first->body;
  auto second = c.readResponse();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(proc_->stdoutText().find("客户端已断开"), std::string::npos);
}

// A port that is taken: one Error line naming the address and the reason,
// before the supervision loop's "error:<nil>" and "service stop!".
TEST_F(Frame, TakenPortIsNamedInTheLog) {
  const int holder = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  ::setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin6_port));

  inst_.writeConfig(R"({"serverPort":")" + port + "\"}");
  writeFile(inst_.reader() / "a.out", kStandIn, 0755);
  proc_ = inst_.start();
  ASSERT_TRUE(proc_->waitForStdout("service stop!"));
  ::close(holder);
  const auto m = messages(proc_->stdoutText());
  const auto stop = std::find(m.begin(), m.end(), "Info service stop!");
  ASSERT_NE(stop, m.end());
  ASSERT_GE(stop - m.begin(), 2);
  EXPECT_EQ(*(stop - 1), "Info error:<nil>");
  EXPECT_EQ(*(stop - 2), "Error listen 0.0.0.0:" + port + ": address already in use");
  EXPECT_EQ(std::count_if(m.begin(), m.end(), [](const std::string& s) { return s.starts_with("Error listen"); }), 1);
}

// --- the per-address cap, with a peer address that is not loopback ---

namespace {

// A network namespace joined to this one by a veth pair: this side
// 10.213.<n>.1, the namespace's side 10.213.<n>.2. Needs root and iproute2.
class PeerNamespace {
 public:
  PeerNamespace() {
    const int n = static_cast<int>(::getpid() % 200) + 20;
    name_ = "corvelle-t" + std::to_string(::getpid());
    hostIf_ = "cvh" + std::to_string(::getpid());
    const std::string peerIf = "cvp" + std::to_string(::getpid());
    hostAddress_ = "10.213." + std::to_string(n) + ".1";
    peerAddress_ = "10.213." + std::to_string(n) + ".2";
    ok_ = run("ip netns add " + name_) &&
          run("ip link add " + hostIf_ + " type veth peer name " + peerIf + " netns " + name_) &&
          run("ip addr add " + hostAddress_ + "/30 dev " + hostIf_) && run("ip link set " + hostIf_ + " up") &&
          run("ip -n " + name_ + " addr add " + peerAddress_ + "/30 dev " + peerIf) &&
          run("ip -n " + name_ + " link set " + peerIf + " up") && run("ip -n " + name_ + " link set lo up");
  }
  ~PeerNamespace() {
    run("ip link del " + hostIf_);
    run("ip netns del " + name_);
  }
  bool ok() const { return ok_; }

  // Gives this side hostAddress and the namespace's side each of addresses,
  // all in one /32, without duplicate address detection.
  bool addIpv6(const std::string& hostAddress, const std::vector<std::string>& addresses) {
    if (!run("ip -6 addr add " + hostAddress + "/32 dev " + hostIf_ + " nodad")) return false;
    for (const auto& a : addresses) {
      if (!run("ip -n " + name_ + " -6 addr add " + a + "/32 dev cvp" + std::to_string(::getpid()) + " nodad")) {
        return false;
      }
    }
    return true;
  }

  // From inside the namespace: connects to host:port once from each source
  // address and sends request on each; returns the sockets that got an
  // answer starting with `answer` (the others are closed).
  std::vector<int> connectFrom6(const std::string& host, std::uint16_t port, const std::vector<std::string>& sources,
                                const std::string& request, const std::string& answer) {
    std::vector<int> out;
    std::thread([&] {
      const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        if (ns >= 0) ::close(ns);
        return;
      }
      ::close(ns);
      for (const auto& source : sources) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 from{};
        from.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, source.c_str(), &from.sin6_addr);
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(port);
        ::inet_pton(AF_INET6, host.c_str(), &to.sin6_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
          ::close(fd);
          continue;
        }
        std::string got;
        pollfd p{fd, POLLIN, 0};
        while (got.size() < answer.size() && ::poll(&p, 1, 3000) > 0) {
          char buf[512];
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        if (got.rfind(answer, 0) == 0) {
          out.push_back(fd);
        } else {
          ::close(fd);
        }
      }
    }).join();  // a thread of its own: only it enters the namespace
    return out;
  }

  const std::string& hostAddress() const { return hostAddress_; }
  const std::string& peerAddress() const { return peerAddress_; }

  // Connects count clients from inside the namespace to host:port.
  std::vector<std::expected<HttpClient, std::string>> connect(std::uint16_t port, int count) {
    std::vector<std::expected<HttpClient, std::string>> out;
    std::thread([&] {
      const int ns = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        out.push_back(std::unexpected(std::string("setns failed")));
        if (ns >= 0) ::close(ns);
        return;
      }
      ::close(ns);
      for (int i = 0; i < count; ++i) out.push_back(HttpClient::connect(hostAddress_, port, 10s));
    }).join();  // a thread of its own: only it enters the namespace
    return out;
  }

 private:
  static bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  std::string name_, hostIf_, hostAddress_, peerAddress_;
  bool ok_ = false;
};

}  // namespace

// 32 connections from one outside address are served and the 33rd closed at
// once, while 1,000 from 127.0.0.1 are all served at the same time.
TEST_F(Frame, PerAddressCapSparesLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
  if (!raiseDescriptorLimit(2400)) GTEST_SKIP() << "descriptor limit too low";
  PeerNamespace peer;
  if (!peer.ok()) GTEST_SKIP() << "cannot make a network namespace with a veth pair (ip netns, veth)";
  startService();

  auto outside = peer.connect(port_, 33);
  ASSERT_EQ(outside.size(), 33u);
  for (auto& c : outside) ASSERT_TRUE(c) << c.error();
  for (int i = 0; i < 32; ++i) {
    auto r = outside[i]->roundTrip(httpRequest("GET", "/api/GetSAMID"));
    ASSERT_TRUE(r) << i << ": " << r.error();
    EXPECT_NE(r->body.find("\"retcode\":\"0x90\""), std::string::npos);
  }
  auto closed = waitForClose(outside[32]->fd(), 5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->bytes, "");
  EXPECT_TRUE(proc_->waitForStdout("http: too many connections from " + peer.peerAddress() + " (32); closed one\n", 5s))
      << proc_->stdoutText();

  std::vector<HttpClient> local;
  for (int i = 0; i < 1000; ++i) local.push_back(connect());
  for (auto& c : local) ASSERT_FALSE(c.send(httpRequest("OPTIONS", "/api/ReadMsg")));
  for (std::size_t i = 0; i < local.size(); ++i) {
    auto r = local[i].readResponse();
    ASSERT_TRUE(r) << i << ": " << r.error();
    EXPECT_EQ(r->status, 204);
  }
  // The 32 outside ones still work, and one closing makes room for another.
  auto again = outside[0]->roundTrip(httpRequest("GET", "/nothing"));
  ASSERT_TRUE(again) << again.error();
  outside[0]->close();
  std::this_thread::sleep_for(200ms);
  auto next = peer.connect(port_, 1);
  ASSERT_TRUE(next.front()) << next.front().error();
  auto r = next.front()->roundTrip(httpRequest("GET", "/nothing"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 404);
}

// --- attacks: a LAN host or a hostile page against the front desk ---

namespace {

// A free TCP port on this host, for a service whose start line cannot be read.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  socklen_t len = sizeof a;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin6_port);
}

// The kernel's send queue (bytes written, not yet acknowledged) of each of
// the service's connections from port `port`, as /proc lists them.
std::vector<std::size_t> sendQueues(pid_t pid, std::uint16_t port) {
  std::vector<std::size_t> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      if (state == "0A") continue;  // the listener
      out.push_back(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
    }
  }
  return out;
}

std::size_t residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

}  // namespace

// Fills a pipe that nobody reads through its name, so that the next write to
// it would wait; false when it could not be opened.
static bool fillPipe(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string chunk(4096, '#');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  const std::string rest(1, '\n');
  while (::write(fd, rest.data(), rest.size()) > 0) {
  }
  const bool full = errno == EAGAIN;
  ::close(fd);
  return full;
}

// Standard output that nobody reads (a paused terminal, a stalled journal):
// once the service is up its standard output is filled, then a flood of
// requests that log does not stop the serving; the status probe answers
// within a second throughout. With the log configuration `logConfig`, when
// not empty.
void Frame::stalledStandardOutput(const std::string& logConfig) {
  const std::uint16_t port = freePort();
  inst_.writeConfig(R"({"serverPort":")" + std::to_string(port) + R"(","allowedOrigins":"https://hotel.example","allowedHosts":"test"})");
  if (!logConfig.empty()) writeFile(inst_.dir() / "config" / "logconfig.xml", logConfig);
  writeFile(inst_.reader() / "a.out", kStandIn, 0755);
  const std::string fifo = (inst_.dir() / "stdout.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int unread = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never read
  ASSERT_GE(unread, 0);
  (void)::fcntl(unread, F_SETPIPE_SZ, 4096);
  ChildProcess::Options o;
  o.exe = "/bin/bash";
  o.args = {"-c", "exec \"$0\" > stdout.fifo", CORVELLE_BINARY};
  o.cwd = inst_.dir();
  proc_ = std::make_unique<ChildProcess>(std::move(o));
  port_ = port;
  ASSERT_TRUE(eventually([&] { return get("/api/Status").has_value(); }, 15s)) << "the service did not come up";
  ASSERT_TRUE(fillPipe(fifo)) << "standard output could not be filled";

  std::atomic<bool> stop{false};
  std::atomic<long> refused{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 3; ++t) {
    flood.emplace_back([&] {
      auto c = HttpClient::connect("127.0.0.1", port_, 5s);
      const std::string request = httpRequest("GET", "/api/GetSAMID", "Origin: https://evil.example\r\n");
      while (c && !stop) {
        auto r = c->roundTrip(request);
        if (!r) break;
        ++refused;
      }
    });
  }
  std::chrono::milliseconds slowest{0};
  int probes = 0;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    const auto t0 = std::chrono::steady_clock::now();
    auto c = HttpClient::connect("127.0.0.1", port_, 1s);
    auto r = c ? c->roundTrip(httpRequest("GET", "/api/Status")) : std::unexpected(c.error());
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_TRUE(r && r->status == 200) << "probe " << probes << ": " << (r ? "" : r.error());
    slowest = std::max(slowest, took);
    ++probes;
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : flood) t.join();
  ::close(unread);
  EXPECT_LT(slowest, 1s);
  EXPECT_GT(refused, 5000) << "the flood was too thin";
}

TEST_F(Frame, StalledStandardOutputDoesNotStopTheServing) { stalledStandardOutput(""); }

// A synchronous logger writes in the thread that logs; a loop thread's
// refused-origin lines must still not wait for the stalled output.
TEST_F(Frame, StalledStandardOutputDoesNotStopTheServingWithASynchronousLogger) {
  stalledStandardOutput(R"(<logconfig type="sync"/>)");
}

// A host on the LAN with many IPv6 addresses: its connections count per /64
// and all remote peers together stay below the loopback reserve, so a card
// read from this host is answered while the LAN holds every slot it can.
TEST_F(Frame, LanHostCannotShutOutLoopback) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace with a veth pair";
  PeerNamespace peer;
  if (!peer.ok()) GTEST_SKIP() << "cannot make a network namespace with a veth pair (ip netns, veth)";
  // 24 addresses in one /64 and one address in each of 12 other /64s.
  std::vector<std::string> addresses;
  for (int i = 0; i < 24; ++i) addresses.push_back("fd00:213:0:1::" + std::to_string(i + 10));
  for (int i = 0; i < 12; ++i) addresses.push_back("fd00:213:0:" + std::to_string(i + 2) + "::2");
  if (!peer.addIpv6("fd00:213::1", addresses)) GTEST_SKIP() << "no IPv6 on the veth pair";
  startService("total=40,loopback_reserve=8,per_address=4");

  // One connection from each address of the first /64, four from each
  // address of the others.
  std::vector<std::string> sources(addresses.begin(), addresses.begin() + 24);
  for (int round = 0; round < 4; ++round) sources.insert(sources.end(), addresses.begin() + 24, addresses.end());
  const std::vector<int> held = peer.connectFrom6("fd00:213::1", port_, sources,
                                                  httpRequest("OPTIONS", "/api/ReadMsg"), "HTTP/1.1 204 ");
  const int served = static_cast<int>(held.size());
  // One /64 holds 4; the other twelve /64s 4 each would be 52 more, but
  // remote peers share 40 - 8 = 32.
  EXPECT_EQ(served, 32);
  std::vector<HttpClient> local;
  for (int i = 0; i < 7; ++i) local.push_back(connect());
  auto r = get("/api/ReadMsg");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->body.find("\"code\":\"0\""), std::string::npos) << r->body;
  EXPECT_TRUE(proc_->waitForStdout("http: too many connections (40); closed one from [fd00:213:0:", 3s))
      << proc_->stdoutText();
  EXPECT_TRUE(proc_->waitForStdout("http: too many connections from [fd00:213:0:1::", 3s)) << proc_->stdoutText();
  for (int fd : held) ::close(fd);
}

// A client that asks for large replies and never reads them pins at most
// one send buffer of kernel memory per connection (200 such clients stay
// under 64 MB), and is reset once it has taken nothing for the write time.
TEST_F(Frame, UnreadRepliesPinLittleKernelMemory) {
  startService("write_ms=1500");
  touch("big");
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(askForACardAndNeverRead(fd));
  // The reply is written as far as the kernel takes it.
  std::size_t queued = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const auto q = sendQueues(proc_->pid(), port_);
        queued = q.empty() ? 0 : *std::max_element(q.begin(), q.end());
        return queued > 64 * 1024;
      },
      10s));
  std::this_thread::sleep_for(300ms);
  const auto q = sendQueues(proc_->pid(), port_);
  queued = q.empty() ? 0 : *std::max_element(q.begin(), q.end());
  EXPECT_LE(queued, 64u * 1024 * 1024 / 200) << "bytes held for one client that does not read";
  // Reset within the write time-out of its last taking bytes (plus slack).
  const auto t0 = std::chrono::steady_clock::now();
  pollfd p{fd, 0, 0};
  ASSERT_TRUE(eventually([&] { return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  ::close(fd);
  std::filesystem::remove(inst_.reader() / "big");
  auto r = get("/api/ReadMsg");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->body.find("\"code\":\"0\""), std::string::npos) << r->body;
}

// Lines a client can cause at will come about once a second after a short
// burst, with what the client sent escaped: refused origins from a hostile page, and reads the
// page cancels.
TEST_F(Frame, FloodsGiveAboutALineASecondEscaped) {
  inst_.writeConfig(R"({"serverPort":"0","allowedOrigins":"https://hotel.example","allowedHosts":"test"})");
  writeFile(inst_.reader() / "a.out", kStandIn, 0755);
  proc_ = inst_.start(true);
  port_ = waitForListeningPort(*proc_);
  ASSERT_NE(port_, 0) << proc_->stdoutText();

  // Refused origins for 3 s, with a bidi override and an invalid byte.
  {
    HttpClient c = connect();
    const std::string request =
        httpRequest("GET", "/api/GetSAMID\xff", "Origin: https://e\u202evil.example\xfe\r\n");
    int sent = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      auto r = c.roundTrip(request);
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->status, 403);
      ++sent;
    }
    EXPECT_GT(sent, 200);
  }
  // Reads that the page cancels, for 3 s.
  touch("slow");
  {
    int cancelled = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
      HttpClient c = connect();
      ASSERT_FALSE(c.send(httpRequest("GET", "/api/ReadMsg", "Origin: https://hotel.example\r\n")));
      std::this_thread::sleep_for(60ms);
      ++cancelled;
    }
    EXPECT_GT(cancelled, 20);
  }
  std::this_thread::sleep_for(1500ms);
  const auto m = messages(proc_->stdoutText());
  std::vector<std::string> refusals, gone;
  for (const auto& s : m) {
    if (s.starts_with("Warn 拒绝跨源请求")) refusals.push_back(s);
    if (s.starts_with("Info 客户端已断开")) gone.push_back(s);
  }
  // A burst of five, then about one a second.
  EXPECT_GE(refusals.size(), 6u);
  EXPECT_LE(refusals.size(), 10u) << proc_->stdoutText();
  EXPECT_GE(gone.size(), 1u);
  EXPECT_LE(gone.size(), 10u) << proc_->stdoutText();
  for (const auto& s : refusals) {
    EXPECT_NE(s.find("来源 https://e\\u202evil.example\\xfe 未被允许（GET /api/GetSAMID\\xff，"), std::string::npos) << s;
    EXPECT_EQ(s.find("\u202e"), std::string::npos) << s;
  }
  EXPECT_NE(refusals.back().find("上一条之后另有 "), std::string::npos) << refusals.back();
}

// Memory taken by a flood of unfinished headers goes back to the system
// once the connections have gone.
TEST_F(Frame, MemoryOfAHeaderFloodIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator keeps freed blocks in its quarantine and
  // never hands them to malloc_trim: the service cannot give them back there.
  GTEST_SKIP() << "the service's heap is AddressSanitizer's in this build";
#endif
  const int count = 1500;
  if (!raiseDescriptorLimit(count + 200)) GTEST_SKIP() << "descriptor limit too low";
  startService();
  ASSERT_TRUE(get("/api/GetSAMID"));
  std::this_thread::sleep_for(300ms);
  const std::size_t idle = residentKiB(proc_->pid());
  ASSERT_GT(idle, 0u);
  {
    std::vector<HttpClient> flood;
    const std::string part = "GET /api/ReadMsg HTTP/1.1\r\nHost: a\r\nX-Fill: " + std::string(60 * 1024, 'f');
    for (int i = 0; i < count; ++i) {
      flood.push_back(connect());
      ASSERT_FALSE(flood.back().send(part));
    }
    ASSERT_TRUE(eventually([&] { return residentKiB(proc_->pid()) > idle + count * 40; }, 20s))
        << residentKiB(proc_->pid()) << " KiB, idle " << idle;
  }  // every connection goes
  std::size_t now = 0;
  EXPECT_TRUE(eventually(
      [&] {
        now = residentKiB(proc_->pid());
        return now <= 2 * idle;
      },
      20s))
      << now << " KiB, idle " << idle;
  auto r = get("/api/GetSAMID");
  ASSERT_TRUE(r) << r.error();
}

// Junk sent behind a card request does not hide the client's going: the
// read ends and the reader is free again.
TEST_F(Frame, JunkAfterACardRequestDoesNotKeepTheReader) {
  startService();
  for (std::size_t junk : {std::size_t{64 * 1024}, std::size_t{200 * 1024}}) {
    SCOPED_TRACE(junk);
    touch("hold");
    std::filesystem::remove(inst_.reader() / "pids.txt");
    {
      HttpClient c = connect();
      ASSERT_FALSE(c.send(httpRequest("GET", "/api/ReadMsg")));
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(inst_.reader() / "pids.txt"); }, 5s));
      (void)c.send(std::string(junk, 'j'));
    }  // and the client goes
    const auto gone = std::chrono::steady_clock::now();
    std::string body;
    EXPECT_TRUE(eventually(
        [&] {
          auto r = get("/api/GetSAMID");
          body = r ? r->body : r.error();
          return r && body.find("\"code\":\"0\"") != std::string::npos;
        },
        3s))
        << body;
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 3s);
  }
}
