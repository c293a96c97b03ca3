// The HTTP frame of the installed service under clients that misbehave:
// idle connections by the thousand, slow senders, replies nobody reads, too
// many connections from one address, a failure taking one connection, a
// reconnect loop at the cap, clients that leave while the reader tool runs,
// and a port that is taken. Time-outs and caps are shortened through the
// frame's test variable, CORVELLE_TEST_HTTP_LIMITS.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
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

  HttpClient connect(const char* host = "127.0.0.1") {
    auto c = HttpClient::connect(host, port_, 30s);
    EXPECT_TRUE(c) << c.error();
    return std::move(*c);
  }

  std::expected<HttpResponse, std::string> get(const std::string& target) {
    auto c = HttpClient::connect("127.0.0.1", port_, 30s);
    if (!c) return std::unexpected(c.error());
    return c->roundTrip(httpRequest("GET", target));
  }

  void touch(const std::string& name) { inst_.readerFile(name, ""); }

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
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string request = httpRequest("GET", "/api/ReadMsg");
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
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
  EXPECT_EQ(gone, 3) << proc_->stdoutText();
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
