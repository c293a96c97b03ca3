#include "webserver/connection_sink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace webserver::detail {

std::string errorText(int err) {
  const char* text = strerrordesc_np(err);
  return text ? std::string(text) : "error " + std::to_string(err);
}

ssize_t sendNow(int fd, std::string_view a, std::string_view b) {
  iovec parts[2];
  parts[0].iov_base = const_cast<char*>(a.data());
  parts[0].iov_len = a.size();
  parts[1].iov_base = const_cast<char*>(b.data());
  parts[1].iov_len = b.size();
  msghdr msg{};
  msg.msg_iov = a.empty() ? parts + 1 : parts;
  msg.msg_iovlen = a.empty() || b.empty() ? 1 : 2;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }


std::optional<logging::Error> ConnectionSink::send(std::string_view head, std::string_view body) {
  head_ = head;
  body_ = body;
  done_ = 0;
  const std::size_t total = head.size() + body.size();
  for (;;) {
    const ssize_t n = sendNow(fd_, rest(head_), restBody());
    if (n >= 0) {
      done_ += static_cast<std::size_t>(n);
      if (done_ == total) return std::nullopt;
      continue;
    }
    const int err = errno;
    if (!wouldBlock(err)) {
      failed_ = true;
      return logging::Error("write " + errorText(err));
    }
    if (!blocking_) return std::nullopt;  // the coroutine writes the rest
    if (!waitWritable()) {
      failed_ = true;
      timedOut_ = true;
      return logging::Error("write: the client took nothing for too long");
    }
  }
}


}  // namespace webserver::detail
