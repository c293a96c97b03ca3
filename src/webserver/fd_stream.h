// FdStream: a connected socket descriptor as a synchronous read stream for
// Beast's HTTP reader (read_some), and the socket writes of the server:
// sendAll writes whole buffers with MSG_NOSIGNAL, so a peer that has gone
// away gives an error, never SIGPIPE. Interrupted calls are repeated. The
// stream does not own the descriptor.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace webserver {

class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  int fd() const { return fd_; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      const boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) return receive(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Writes head and then body, in one sendmsg where the socket takes it all.
  // Returns 0 or the errno of the failed write.
  int sendAll(std::string_view head, std::string_view body = {});

 private:
  std::size_t receive(void* data, std::size_t size, boost::system::error_code& ec);

  int fd_;
};

}  // namespace webserver
