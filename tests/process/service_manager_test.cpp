// The service under a service manager: what it sends to NOTIFY_SOCKET
// (READY=1, STATUS= lines, WATCHDOG=1 pings) and how a start-up that cannot
// proceed ends (exit status 78 or 69 instead of 0). The test plays systemd:
// it binds the datagram socket and reads what arrives.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_fixture.h"
#include "temp_dir.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A datagram socket where the service's notifications arrive.
class NotifySocket {
 public:
  NotifySocket() : path_((dir_.path() / "notify").string()) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  std::string env() const { return "NOTIFY_SOCKET=" + path_; }

  // Reads datagrams until one contains `needle` (returned) or the time is up ("").
  std::string waitFor(std::string_view needle, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      received.emplace_back(buf, static_cast<std::size_t>(n));
      if (received.back().find(needle) != std::string::npos) return received.back();
    }
  }
  std::vector<std::string> received;

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

bool anyContains(const std::vector<std::string>& v, std::string_view s) {
  for (const auto& x : v) {
    if (x.find(s) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// A configuration that cannot be used: the STATUS line says why, the process
// ends with 78 (no prompt wait, standard input is the null device); outside
// systemd the same start-up exits 0 as always.
TEST(ServiceManager, ConfigurationFailuresEndWithStatus78AndSayWhy) {
  struct Case {
    const char* config;
    const char* status;
  };
  for (const Case& c : {Case{"{,}", "STATUS=config.json cannot be decoded: kept as config.json.bad"},
                        Case{R"({"serverPort":""})", "STATUS=config.json: serverPort is empty"}}) {
    SCOPED_TRACE(c.config);
    InstallFixture inst;
    inst.installFakeTool();
    inst.writeConfig(c.config);
    NotifySocket notify;
    auto p = inst.start(/*stdinPipe=*/false, {notify.env()});
    EXPECT_EQ(notify.waitFor("STATUS="), c.status);
    EXPECT_EQ(p->waitExit(), 78);
    EXPECT_FALSE(anyContains(notify.received, "READY=1"));

    InstallFixture plain;
    plain.installFakeTool();
    plain.writeConfig(c.config);
    EXPECT_EQ(plain.start(/*stdinPipe=*/false)->waitExit(), 0);
  }
}

// READY=1 comes with the listening address once the listener is open, and
// the watchdog is pinged while the loops turn.
TEST(ServiceManager, ReadyOnceListeningThenWatchdogPings) {
  InstallFixture inst;
  inst.installFakeTool();
  inst.writeConfig(R"({"serverPort":"0"})");
  NotifySocket notify;
  auto p = inst.start(/*stdinPipe=*/true, {notify.env(), "WATCHDOG_USEC=200000"});
  const std::uint16_t port = waitForListeningPort(*p);
  ASSERT_NE(port, 0);
  const std::string ready = notify.waitFor("READY=1");
  EXPECT_EQ(ready, "READY=1\nSTATUS=listening on [::]:" + std::to_string(port));
  // 50 ms between ticks: a few pings within two seconds.
  EXPECT_EQ(notify.waitFor("WATCHDOG=1", 2s), "WATCHDOG=1");
  EXPECT_EQ(notify.waitFor("WATCHDOG=1", 2s), "WATCHDOG=1");
  p->kill();
  p->waitExit();
}

// A watchdog meant for another process (WATCHDOG_PID) is not pinged.
TEST(ServiceManager, WatchdogOfAnotherProcessIsLeftAlone) {
  InstallFixture inst;
  inst.installFakeTool();
  inst.writeConfig(R"({"serverPort":"0"})");
  NotifySocket notify;
  auto p = inst.start(/*stdinPipe=*/true, {notify.env(), "WATCHDOG_USEC=200000", "WATCHDOG_PID=1"});
  ASSERT_FALSE(notify.waitFor("READY=1").empty());
  EXPECT_EQ(notify.waitFor("WATCHDOG=1", 1s), "");
  p->kill();
  p->waitExit();
}

// The port held by another socket: no READY=1, a STATUS line that says so.
TEST(ServiceManager, PortInUseIsTheStatusNotReady) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  InstallFixture inst;
  inst.installFakeTool();
  inst.writeConfig(R"({"serverPort":")" + port + R"("})");
  NotifySocket notify;
  auto p = inst.start(/*stdinPipe=*/true, {notify.env()});
  EXPECT_EQ(notify.waitFor("STATUS="), "STATUS=port " + port + " in use, retrying in 10 s");
  EXPECT_FALSE(anyContains(notify.received, "READY=1"));
  p->kill();
  p->waitExit();
  ::close(holder);
}

// The reader tool missing where it cannot be built: one Error line naming
// what the unit lacks, no build step run, exit 69.
TEST(ServiceManager, SelfBuildThatCannotRunSaysWhyOnce) {
  InstallFixture inst;
  inst.writeConfig(R"({"serverPort":"0"})");
  TempDir emptyBin;
  NotifySocket notify;
  auto p = inst.start(/*stdinPipe=*/false, {notify.env(), "PATH=" + emptyBin.path().string()});
  EXPECT_EQ(p->waitExit(), 69);
  const std::string out = p->stdoutText();
  const std::string line =
      "reader/a.out is missing; building it needs make and gcc and a writable reader/ directory, "
      "which this unit does not give (no make, no gcc)";
  EXPECT_NE(out.find(line), std::string::npos) << out;
  EXPECT_EQ(out.find("tar -xjvf"), std::string::npos) << out;
  EXPECT_EQ(out.find("编译程序错误"), std::string::npos) << out;
  EXPECT_EQ(notify.waitFor("STATUS=", 2s), "STATUS=reader/a.out is missing and cannot be built (see the journal)");
}
