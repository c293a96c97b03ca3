// The connection's read that trusts the kernel's count of what is left
// (TCP_INQ): it gives what a plain read gives, in the same pieces, sees the
// end of the stream however it arrives, wakes for bytes sent after a read
// that drained the socket, and ends through its cancellation slot.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "webserver/drain_aware_read.h"

namespace {

namespace asio = boost::asio;
using webserver::detail::DrainAwareRead;
using webserver::detail::error_code;
using webserver::detail::Socket;
using namespace std::chrono_literals;

// A connected TCP pair: the server end as the frame's socket, the client
// end as a plain descriptor.
struct TcpPair {
  asio::io_context ioc;
  Socket server{ioc};
  int client = -1;

  TcpPair() {
    asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::address_v4::loopback(), 0});
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(acceptor.local_endpoint().port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    asio::ip::tcp::socket accepted = acceptor.accept();
    server.assign(Socket::protocol_type(AF_INET, IPPROTO_TCP), accepted.release());
    server.non_blocking(true);
  }
  ~TcpPair() {
    if (client >= 0) ::close(client);
  }

  // Sends bytes (in one segment when corked) and, with fin, the end of the stream.
  void send(const std::string& bytes, bool fin, bool corked = true) {
    const int on = corked ? 1 : 0;
    ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    ASSERT_EQ(::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    if (fin) ::shutdown(client, SHUT_WR);
    const int off = 0;
    ::setsockopt(client, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  }
};

struct ReadResult {
  error_code ec;
  std::string bytes;
};

// One read of at most size bytes; nothing when it has not completed within wait.
std::optional<ReadResult> readOnce(TcpPair& p, DrainAwareRead& reader, std::size_t size,
                                   std::chrono::milliseconds wait = 3s) {
  std::vector<char> buffer(size);
  std::optional<ReadResult> result;
  reader.read(p.server, asio::buffer(buffer), [&](const error_code& ec, std::size_t n) {
    result = ReadResult{ec, std::string(buffer.data(), n)};
  });
  p.ioc.restart();
  p.ioc.run_for(wait);
  if (!result) {
    // Leave nothing pending on the buffer that goes away here.
    p.server.cancel();
    p.ioc.restart();
    p.ioc.run_for(1s);
    return std::nullopt;
  }
  return result;
}

TEST(DrainAwareRead, IsInUseForTcpOnly) {
  EXPECT_EQ(CORVELLE_DRAIN_AWARE_READ, 1)
      << "this build reads with Socket::async_read_some: one recv finding nothing per request";
  TcpPair tcp;
  ASSERT_GE(tcp.client, 0);
  DrainAwareRead onTcp;
  onTcp.enable(tcp.server);
  EXPECT_EQ(onTcp.enabled(), CORVELLE_DRAIN_AWARE_READ == 1);

  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  asio::io_context ioc;
  Socket local(ioc, Socket::protocol_type(AF_UNIX, 0), fds[0]);
  ::close(fds[1]);
  DrainAwareRead onUnix;
  onUnix.enable(local);
  EXPECT_FALSE(onUnix.enabled());
}

TEST(DrainAwareRead, GivesEveryByteAndTheEndOfTheStream) {
  const std::string data = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    const char* name;
    std::size_t readSize;
    bool fin;
    bool corked;  // bytes and FIN in one segment
  };
  const Case cases[] = {
      {"bytes and FIN in one segment, one read", 4096, true, true},
      {"bytes and FIN in one segment, small reads", 5, true, true},
      {"bytes, then FIN", 4096, true, false},
      {"bytes only, small reads", 7, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p;
    ASSERT_GE(p.client, 0);
    DrainAwareRead reader;
    reader.enable(p.server);
    p.send(data, c.fin, c.corked);
    std::string got;
    while (got.size() < data.size()) {
      const auto r = readOnce(p, reader, c.readSize);
      ASSERT_TRUE(r) << "a read waited with bytes left to read, after " << got.size() << " bytes";
      ASSERT_FALSE(r->ec) << r->ec.message();
      got += r->bytes;
    }
    EXPECT_EQ(got, data);
    if (c.fin) {
      const auto end = readOnce(p, reader, c.readSize);
      ASSERT_TRUE(end) << "the end of the stream was not seen";
      EXPECT_EQ(end->ec, asio::error::eof);
    } else {
      EXPECT_FALSE(readOnce(p, reader, c.readSize, 200ms)) << "a read completed with nothing sent";
    }
  }
}

TEST(DrainAwareRead, WakesForBytesSentAfterADrainingRead) {
  TcpPair p;
  ASSERT_GE(p.client, 0);
  DrainAwareRead reader;
  reader.enable(p.server);
  for (const std::string piece : {"first", "second", "third"}) {
    p.send(piece, false);
    const auto r = readOnce(p, reader, 4096);
    ASSERT_TRUE(r) << piece;
    EXPECT_EQ(r->bytes, piece);
  }
  // A read that waits, then bytes, then the end of the stream.
  std::vector<char> buffer(64);
  std::vector<std::string> got;
  std::function<void()> next = [&] {
    reader.read(p.server, asio::buffer(buffer), [&](const error_code& ec, std::size_t n) {
      got.push_back(ec ? ec.message() : std::string(buffer.data(), n));
      if (!ec) next();
    });
  };
  next();
  p.ioc.restart();
  p.ioc.poll();
  EXPECT_TRUE(got.empty());
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    p.send("late", true, false);
  });
  p.ioc.run_for(3s);
  sender.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "late");
  EXPECT_EQ(got[1], error_code(asio::error::eof).message());
}

TEST(DrainAwareRead, EndsThroughItsCancellationSlotAndTheSocketReadsOn) {
  TcpPair p;
  ASSERT_GE(p.client, 0);
  DrainAwareRead reader;
  reader.enable(p.server);
  p.send("x", false);
  ASSERT_TRUE(readOnce(p, reader, 16));  // drains the socket

  asio::cancellation_signal stop;
  std::vector<char> buffer(16);
  std::optional<error_code> result;
  reader.read(p.server, asio::buffer(buffer),
              asio::bind_cancellation_slot(stop.slot(), [&](const error_code& ec, std::size_t) { result = ec; }));
  p.ioc.restart();
  p.ioc.poll();
  ASSERT_FALSE(result);
  stop.emit(asio::cancellation_type::terminal);
  p.ioc.run_for(3s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, asio::error::operation_aborted);

  p.send("y", false);
  const auto r = readOnce(p, reader, 16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, "y");
}

}  // namespace
