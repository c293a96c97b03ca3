#include "webserver/fd_stream.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

namespace webserver {

std::size_t FdStream::receive(void* data, std::size_t size, boost::system::error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = boost::system::error_code(errno, boost::system::system_category());
    return 0;
  }
}

int FdStream::sendAll(std::string_view head, std::string_view body) {
  iovec parts[2];
  parts[0].iov_base = const_cast<char*>(head.data());
  parts[0].iov_len = head.size();
  parts[1].iov_base = const_cast<char*>(body.data());
  parts[1].iov_len = body.size();
  iovec* next = parts;
  int count = body.empty() ? 1 : 2;
  while (count > 0) {
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    std::size_t left = static_cast<std::size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return 0;
}

}  // namespace webserver
