// DrainAwareRead: a connection's async_read_some that spares the loop one
// system call per request. Asio's reactor tries a read as soon as one is
// started, unless the socket's last read found it empty, and for a stream
// socket only a read of 0 bytes (the end of the stream) counts as empty to
// it. So after every reply, the read of the next request first makes a recv
// that finds nothing (EAGAIN), and only then waits for the socket's next
// readiness edge. With TCP_INQ on, the kernel tells with each read how much
// it still holds, and counts a received FIN as more to read. This read tells
// the reactor "drained" when the kernel said nothing is left, and the next
// read then waits for the edge straight away.
//
// A read that returns less than asked for is not proof of a drained socket:
// a FIN that arrives together with a request leaves no edge after the read,
// and the connection would wait out its idle time-out instead of ending.
// Only the kernel's count is trusted.
//
// Why it is kept, though it builds on Asio's internals: on the HTTP
// benchmark, with the servers the limit, it took 10-13% less CPU time per
// request and made 10-17% more requests per second; the whole gap between
// this frame and nginx was that recv. It uses the reactor's operation
// protocol of Boost 1.81 (reactor_op, handler_work, start_op,
// cancel_ops_by_key), checked at compile time: with any other Boost, a
// reactor other than epoll, a socket without TCP_INQ or a socket that is not
// yet non-blocking, read() is Socket::async_read_some. The operation takes
// the handler's allocator, executor and cancellation slot as Asio's own
// socket operations do.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/version.hpp>

#include "webserver/frame_asio.h"

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    defined(TCP_INQ)
#define CORVELLE_DRAIN_AWARE_READ 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#else
#define CORVELLE_DRAIN_AWARE_READ 0
#endif

namespace webserver::detail {

#if CORVELLE_DRAIN_AWARE_READ
namespace drain_aware {

namespace ad = boost::asio::detail;

// The socket's Asio implementation (descriptor, state, reactor registration).
struct SocketAccess : Socket {
  static auto& of(Socket& s) { return (s.*(&SocketAccess::impl_)).get_implementation(); }
};

// The part of the read that the reactor runs, under the descriptor's lock:
// one recvmsg, and whether the kernel said it holds nothing more.
class ReadWork : public ad::reactor_op {
 public:
  ReadWork(int fd, asio::mutable_buffer buffer, func_type complete)
      : ad::reactor_op(error_code(), &ReadWork::perform, complete), fd_(fd), buffer_(buffer) {}

 private:
  static status perform(ad::reactor_op* base) {
    auto* self = static_cast<ReadWork*>(base);
    iovec part{self->buffer_.data(), self->buffer_.size()};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
      msghdr msg{};
      msg.msg_iov = &part;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(self->fd_, &msg, MSG_CMSG_CLOEXEC);
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) return not_done;
        self->ec_ = error_code(err, boost::system::system_category());
        self->bytes_transferred_ = 0;
        return done;
      }
      self->bytes_transferred_ = static_cast<std::size_t>(n);
      if (n == 0) {
        self->ec_ = asio::error::eof;
        return done_and_exhausted;
      }
      self->ec_ = error_code();
      int left = -1;  // not told: assume more
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof left)) {
          std::memcpy(&left, CMSG_DATA(c), sizeof left);
        }
      }
      return left == 0 ? done_and_exhausted : done;
    }
  }

  int fd_;
  asio::mutable_buffer buffer_;
};

// The whole operation: the work above plus the handler, completed the way
// Asio completes its own socket operations (through the handler's executor,
// after the operation's memory has gone back to the handler's allocator).
template <class Handler, class IoExecutor>
class ReadOp : public ReadWork {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadOp);

  ReadOp(int fd, asio::mutable_buffer buffer, Handler& handler, const IoExecutor& ex)
      : ReadWork(fd, buffer, &ReadOp::complete), handler_(std::move(handler)), work_(handler_, ex) {}

  static void complete(void* owner, ad::operation* base, const error_code&, std::size_t) {
    auto* self = static_cast<ReadOp*>(base);
    ptr p = {std::addressof(self->handler_), self, self};
    ad::handler_work<Handler, IoExecutor> work(std::move(self->work_));
    // The handler moves out before the memory goes back: a part of it may
    // own that memory.
    ad::binder2<Handler, error_code, std::size_t> call(self->handler_, self->ec_, self->bytes_transferred_);
    p.h = std::addressof(call.handler_);
    p.reset();
    if (owner != nullptr) {
      ad::fenced_block fence(ad::fenced_block::half);
      work.complete(call, call.handler_);
    }
  }

 private:
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

// Cancels the pending read through the handler's cancellation slot.
class CancelRead {
 public:
  CancelRead(ad::reactor* reactor, ad::reactor::per_descriptor_data* data, int fd)
      : reactor_(reactor), data_(data), fd_(fd) {}
  void operator()(asio::cancellation_type_t type) {
    using asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total))) {
      reactor_->cancel_ops_by_key(fd_, *data_, ad::reactor::read_op, this);
    }
  }

 private:
  ad::reactor* reactor_;
  ad::reactor::per_descriptor_data* data_;
  int fd_;
};

}  // namespace drain_aware
#endif

class DrainAwareRead {
 public:
  // Turns TCP_INQ on for a connected TCP socket; reads stay plain when that
  // fails. Call once, on the socket's own thread, before the first read.
  void enable(Socket& socket) {
#if CORVELLE_DRAIN_AWARE_READ
    const int on = 1;
    if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) != 0) return;
    reactor_ = &asio::use_service<drain_aware::ad::reactor>(
        asio::query(socket.get_executor(), asio::execution::context));
#else
    (void)socket;
#endif
  }

  // Whether reads take the drain-aware path (once the socket is non-blocking).
  bool enabled() const { return reactor_ != nullptr; }

  // socket.async_read_some(buffer, token), with the completion signature
  // void(error_code, std::size_t).
  template <class Token>
  auto read(Socket& socket, asio::mutable_buffer buffer, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, &socket, buffer](auto handler) { start(socket, buffer, std::move(handler)); }, token);
  }

 private:
  template <class Handler>
  void start(Socket& socket, asio::mutable_buffer buffer, Handler handler) {
#if CORVELLE_DRAIN_AWARE_READ
    namespace ad = drain_aware::ad;
    auto& impl = drain_aware::SocketAccess::of(socket);
    // Asio makes a socket non-blocking on its first operation; until then,
    // and for an empty buffer (which completes at once), the plain read.
    if (reactor_ != nullptr && buffer.size() != 0 && (impl.state_ & ad::socket_ops::non_blocking) != 0 &&
        impl.socket_ != ad::invalid_socket) {
      using Op = drain_aware::ReadOp<Handler, Socket::executor_type>;
      const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
      p.p = new (p.v) Op(impl.socket_, buffer, handler, socket.get_executor());
      if (slot.is_connected()) {
        p.p->cancellation_key_ =
            &slot.template emplace<drain_aware::CancelRead>(reactor_, &impl.reactor_data_, impl.socket_);
      }
      reactor_->start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
      p.v = p.p = nullptr;
      return;
    }
#endif
    socket.async_read_some(buffer, std::move(handler));
  }

#if CORVELLE_DRAIN_AWARE_READ
  drain_aware::ad::reactor* reactor_ = nullptr;
#else
  void* reactor_ = nullptr;
#endif
};

}  // namespace webserver::detail
