// The connection writer against real listeners: every network kind delivers
// the lines in order, a peer that goes away and comes back gets the lines
// after the failed one, one connection per line when asked, and TLS with the
// test authority: verified, rejected, or accepted unverified.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <csignal>
#include <source_location>
#include <thread>
#include <cstdlib>

#include "fd_capture.h"
#include "listeners.h"
#include "logging/config/log_config.h"
#include "logging/core/logger.h"
#include "logging/writers/conn_writer.h"
#include "logging/writers/peer_outage.h"
#include "temp_dir.h"
#include "test_certs.h"

using logging::ConnOptions;
using logging::ConnWriter;
using logwriters_test::DatagramListener;
using logwriters_test::StreamListener;
using namespace std::chrono_literals;

namespace {

class Conn : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }  // as the service does
  testsupport::TempDir tmp_;
};

TEST_F(Conn, EveryKindDeliversTheLinesInOrder) {
  const std::vector<std::string> lines = {"one\n", "two\n", "three\n"};
  for (const std::string net : {"tcp", "tcp4", "tcp6", "unix", "unixpacket"}) {
    SCOPED_TRACE(net);
    std::unique_ptr<StreamListener> l;
    std::string addr;
    if (net.starts_with("unix")) {
      addr = (tmp_.path() / (net + ".sock")).string();
      l = StreamListener::unixSocket(addr, net == "unix" ? SOCK_STREAM : SOCK_SEQPACKET);
    } else {
      const std::string host = net == "tcp6" ? "::1" : "127.0.0.1";
      l = StreamListener::tcp(host, 0);
      if (!l && net == "tcp6") continue;  // no IPv6 loopback here
      addr = (net == "tcp6" ? "[::1]" : host) + ":" + std::to_string(l->port());
    }
    ASSERT_TRUE(l);
    ConnWriter w(ConnOptions{.net = net, .addr = addr});
    for (const auto& line : lines) ASSERT_FALSE(w.write(line));
    ASSERT_TRUE(l->waitForBytes(14));
    EXPECT_EQ(l->received(), std::vector<std::string>{"one\ntwo\nthree\n"});
    EXPECT_FALSE(w.close());
  }
  for (const std::string net : {"udp", "udp4", "udp6", "unixgram"}) {
    SCOPED_TRACE(net);
    std::unique_ptr<DatagramListener> l;
    std::string addr;
    if (net == "unixgram") {
      addr = (tmp_.path() / "gram.sock").string();
      l = DatagramListener::unixSocket(addr);
    } else {
      const std::string host = net == "udp6" ? "::1" : "127.0.0.1";
      l = DatagramListener::udp(host, 0);
      if (!l && net == "udp6") continue;
      addr = (net == "udp6" ? "[::1]" : host) + ":" + std::to_string(l->port());
    }
    ASSERT_TRUE(l);
    ConnWriter w(ConnOptions{.net = net, .addr = addr});
    for (const auto& line : lines) ASSERT_FALSE(w.write(line));
    ASSERT_TRUE(l->waitForCount(3));
    EXPECT_EQ(l->received(), lines);  // one datagram per line
  }
}

// A peer that goes away and is restarted: the failed line is reported once
// and lost; the lines of the back-off are held, and the first try after it
// sends them to the peer that is back before the new line, so no line written
// after the peer's return is lost. The end of the outage is reported with the
// one lost line.
TEST_F(Conn, ARestartedPeerGetsEveryLineWrittenAfterItsReturn) {
  for (const std::string net : {"tcp", "unix"}) {
    SCOPED_TRACE(net);
    const std::string path = (tmp_.path() / "back.sock").string();
    auto listen = [&](int port) {
      return net == "tcp" ? StreamListener::tcp("127.0.0.1", port) : StreamListener::unixSocket(path, SOCK_STREAM);
    };
    auto first = listen(0);
    ASSERT_TRUE(first);
    const int port = first->port();
    ConnWriter w(ConnOptions{.net = net,
                             .addr = net == "tcp" ? "127.0.0.1:" + std::to_string(port) : path,
                             .backOff = {.first = 300ms, .longest = 300ms}});
    ASSERT_FALSE(w.write("before\n"));
    ASSERT_TRUE(first->waitForBytes(7));
    first->stop();
    if (net == "unix") std::filesystem::remove(path);
    auto err = w.write("while away\n");
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find("dial " + net), std::string::npos) << err->text;
    EXPECT_NE(err->text.find("next try in 300 ms"), std::string::npos) << err->text;
    auto second = listen(port);
    ASSERT_TRUE(second);
    std::string expected;
    for (int i = 0; i < 5; ++i) {
      const std::string line = "back " + std::to_string(i) + "\n";
      EXPECT_FALSE(w.write(line));  // held, not reported again
      expected += line;
    }
    // Any time after the 300 ms back-off will do: three times it leaves room
    // for a loaded machine.
    std::this_thread::sleep_for(900ms);
    testsupport::FdCapture stderrText(STDERR_FILENO);
    ASSERT_FALSE(w.write("after\n"));
    ASSERT_FALSE(w.write("again\n"));
    const std::string reports = stderrText.finish();
    expected += "after\nagain\n";
    ASSERT_TRUE(second->waitForBytes(expected.size()));
    EXPECT_EQ(first->received(), std::vector<std::string>{"before\n"});
    EXPECT_EQ(second->received(), std::vector<std::string>{expected});
    EXPECT_NE(reports.find("answers again; 1 line lost"), std::string::npos) << reports;
  }
}

// A peer that never answers costs one connect time-out per try: the lines in
// between are held at once, and (after the steady first part of the outage,
// here none) a failed try doubles the back-off.
TEST_F(Conn, DeadPeerCostsOneTimeOutPerTry) {
  logwriters_test::Blackhole dead;
  ConnWriter w(ConnOptions{.net = "tcp",
                           .addr = "127.0.0.1:" + std::to_string(dead.port()),
                           .connectTimeout = 200ms,
                           .backOff = {.first = 1000ms, .longest = 2000ms, .steadyFor = 0ms}});
  using Clock = std::chrono::steady_clock;
  auto timed = [&](const char* line) {
    const auto t0 = Clock::now();
    auto err = w.write(line);
    return std::pair{err, Clock::now() - t0};
  };
  auto [err, took] = timed("first\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("timed out"), std::string::npos) << err->text;
  EXPECT_GE(took, 150ms);
  // Within the back-off: held at once (100 of them in less than one try), no report.
  const auto dropStart = Clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(w.write("dropped\n"));
  EXPECT_LT(Clock::now() - dropStart, 150ms);
  // Past the 1 s back-off (any later moment would do as well).
  std::this_thread::sleep_for(1100ms);
  auto [retryErr, retryTook] = timed("retry\n");  // a try: one time-out, not reported
  EXPECT_FALSE(retryErr);
  EXPECT_GE(retryTook, 150ms);
  // The back-off doubled to 2 s: past where the undoubled one would have
  // ended, a write is still held (0.9 s of room for a loaded machine).
  std::this_thread::sleep_for(1100ms);
  auto [e2, t2] = timed("still dropped\n");
  EXPECT_FALSE(e2);
  EXPECT_LT(t2, 150ms);
  testsupport::FdCapture stderrText(STDERR_FILENO);
  EXPECT_FALSE(w.close());  // told, not returned: the other writers still get closed
  const std::string told = stderrText.finish();
  EXPECT_NE(told.find("still not answering; 103 lines lost"), std::string::npos) << told;
}

TEST_F(Conn, ReconnectOnMessageUsesOneConnectionPerLine) {
  auto l = StreamListener::tcp("127.0.0.1");
  ASSERT_TRUE(l);
  ConnWriter w(ConnOptions{.net = "tcp", .addr = "127.0.0.1:" + std::to_string(l->port()), .reconnectOnMsg = true});
  for (const char* line : {"a\n", "b\n", "c\n"}) ASSERT_FALSE(w.write(line));
  ASSERT_TRUE(l->waitForBytes(6));
  EXPECT_EQ(l->received(), (std::vector<std::string>{"a\n", "b\n", "c\n"}));
}

TEST_F(Conn, TlsVerifiesAgainstTheSystemAuthorities) {
  logwriters_test::TestCerts certs;
  ASSERT_TRUE(certs.ok());
  SSL_CTX* server = logwriters_test::serverContext(certs.cert(), certs.key());
  struct Case {
    const char* name;
    std::filesystem::path trusted;  // what the system's authorities are, for this case
    std::string host;               // where the server listens and the writer connects
    std::string addrHost;           // the host part the writer is given
    bool insecure;
    std::string error;              // empty: the lines arrive
  };
  const std::vector<Case> cases = {
      {"trusted, by name", certs.ca(), "127.0.0.1", "localhost", false, ""},
      {"trusted, by address", certs.ca(), "127.0.0.1", "127.0.0.1", false, ""},
      {"unknown authority", certs.otherCa(), "127.0.0.1", "localhost", false, "certificate verify failed"},
      {"wrong name", certs.ca(), "127.0.0.2", "127.0.0.2", false, "certificate verify failed"},
      // ":port" dials the local host: no name, so nothing to check the certificate against.
      {"no name to verify", certs.ca(), "127.0.0.1", "", false, "no host name"},
      {"unknown authority, not verified", certs.otherCa(), "127.0.0.1", "localhost", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("SSL_CERT_FILE", c.trusted.c_str(), 1);
    ::setenv("SSL_CERT_DIR", tmp_.path().c_str(), 1);  // no hashed certificates there
    auto l = StreamListener::tcp(c.host, 0, server);
    ASSERT_TRUE(l);
    ConnWriter w(ConnOptions{.net = "tcp",
                             .addr = c.addrHost + ":" + std::to_string(l->port()),
                             .tls = true,
                             .insecureSkipVerify = c.insecure});
    auto err = w.write("secret line\n");
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err->text;
      ASSERT_FALSE(w.write("second\n"));
      ASSERT_TRUE(l->waitForBytes(19));
      EXPECT_EQ(l->received(), std::vector<std::string>{"secret line\nsecond\n"});
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err->text.find(c.error), std::string::npos) << err->text;
      std::this_thread::sleep_for(50ms);
      for (const auto& got : l->received()) EXPECT_EQ(got, "");
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  SSL_CTX_free(server);
}

// A peer that accepts and then says nothing costs the handshake time-out, not more.
TEST_F(Conn, SilentTlsPeerTimesOut) {
  auto l = StreamListener::tcp("127.0.0.1", 0, nullptr, /*answer=*/false);
  ASSERT_TRUE(l);
  ConnWriter w(ConnOptions{.net = "tcp",
                           .addr = "127.0.0.1:" + std::to_string(l->port()),
                           .tls = true,
                           .connectTimeout = 300ms});
  const auto start = std::chrono::steady_clock::now();
  auto err = w.write("x\n");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("timed out"), std::string::npos) << err->text;
  EXPECT_LT(took, 3s);
}

TEST_F(Conn, BadAddressesFailTheLine) {
  const std::vector<std::pair<ConnOptions, std::string>> cases = {
      {{.net = "carrier-pigeon", .addr = "x:1"}, "unknown network"},
      {{.net = "tcp", .addr = "127.0.0.1"}, "missing port"},
      {{.net = "udp", .addr = "127.0.0.1:9", .tls = true}, "TLS needs a stream"},
      {{.net = "unix", .addr = (tmp_.path() / "nobody.sock").string()}, "No such file"},
  };
  for (const auto& [o, want] : cases) {
    ConnWriter w(o);
    auto err = w.write("x\n");
    ASSERT_TRUE(err) << o.net;
    EXPECT_NE(err->text.find(want), std::string::npos) << err->text;
  }
}

}  // namespace

namespace {

// Over UDP a line is a datagram. One over the datagram limit is the line's
// fault, not the peer's: it is dropped and counted, and the next line goes
// out at once (no back-off that would drop the lines after it).
TEST(ConnUdp, ALineOverTheDatagramLimitLeavesThePeerHealthy) {
  auto l = DatagramListener::udp("127.0.0.1", 0);
  ASSERT_TRUE(l);
  ConnWriter w({.net = "udp", .addr = "127.0.0.1:" + std::to_string(l->port())});
  struct Step {
    std::string line;
    bool fails;
  };
  const Step steps[] = {
      {"before\n", false},
      {std::string(70000, 'x') + "\n", true},
      {"after\n", false},
      {std::string(65508, 'y'), true},  // one byte over what IPv4 UDP carries
      {"last\n", false},
  };
  for (const auto& s : steps) {
    auto err = w.write(s.line);
    EXPECT_EQ(err.has_value(), s.fails) << s.line.size();
    if (s.fails && err) {
      EXPECT_NE(err->text.find("over the datagram limit"), std::string::npos) << err->text;
    }
  }
  ASSERT_TRUE(l->waitForCount(3));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(l->received(), (std::vector<std::string>{"before\n", "after\n", "last\n"}));
  EXPECT_FALSE(w.close());
}

// A buffer in front of UDP still sends lines: each flush goes out as one
// datagram per line, in order, not as one datagram of many lines.
TEST(ConnUdp, BehindABufferEveryLineIsADatagram) {
  auto l = DatagramListener::udp("127.0.0.1", 0);
  ASSERT_TRUE(l);
  const std::string config = "<logconfig><outputs formatid=\"m\"><buffered size=\"100000\"><conn net=\"udp\" addr=\"127.0.0.1:" +
                             std::to_string(l->port()) +
                             "\"/></buffered></outputs><formats><format id=\"m\" format=\"%Msg%n\"/></formats></logconfig>";
  auto logger = logging::loadLoggerFromText(config);
  ASSERT_TRUE(logger) << logger.error().text;
  constexpr int kLines = 100;
  std::vector<std::string> expected;
  for (int i = 0; i < kLines; ++i) {
    (*logger)->log(logging::LogLevel::Info, std::source_location::current(), {"line", i});
    expected.push_back("line" + std::to_string(i) + "\n");
  }
  (*logger)->flush();
  ASSERT_TRUE(l->waitForCount(kLines)) << l->received().size();
  EXPECT_EQ(l->received(), expected);
  (*logger)->close();
}

}  // namespace

namespace {

// The tries after a failure: every second for the first minute of an outage
// (a peer that is back is found within a second), then doubling up to a
// minute. The hold keeps the most recent lines; older ones count as lost.
TEST(PeerOutage, TriesEverySecondForAMinuteThenBacksOff) {
  using logging::PeerOutage;
  PeerOutage o({.holdLines = 3});
  const auto t0 = PeerOutage::Clock::now();
  ASSERT_TRUE(o.failed(logging::Error("refused"), t0));
  struct Try {
    int atSeconds;
    int nextWaitMs;
  };
  const Try tries[] = {{1, 1000}, {2, 1000}, {30, 1000}, {59, 1000}, {60, 2000}, {62, 4000},
                       {66, 8000}, {74, 16000}, {90, 32000}, {122, 60000}, {182, 60000}};
  for (const auto& t : tries) {
    SCOPED_TRACE(t.atSeconds);
    const auto at = t0 + std::chrono::seconds(t.atSeconds);
    EXPECT_FALSE(o.holding("due\n", at));  // a try is due
    EXPECT_FALSE(o.failed(logging::Error("refused"), at));  // failed tries are not reported
    EXPECT_EQ(o.currentBackOff(), std::chrono::milliseconds(t.nextWaitMs));
    EXPECT_TRUE(o.holding("held\n", at + std::chrono::milliseconds(t.nextWaitMs - 1)));
  }
  for (const char* l : {"a\n", "b\n", "c\n", "d\n"}) EXPECT_TRUE(o.holding(l, t0 + std::chrono::seconds(182)));
  EXPECT_EQ(o.held(), (std::deque<std::string>{"b\n", "c\n", "d\n"}));
  // The first failure and every line pushed out of the hold are lost.
  EXPECT_EQ(o.stillOut("peer"), "peer: still not answering; " + std::to_string(1 + 11 + 1 + 3) + " lines lost");
}

}  // namespace
