// ConnectionSink: the response sink of a connection, its socket. The sink
// writes synchronously from the handler's reply call, so that a handler
// holding the reader lock holds it until its reply is in the kernel; no
// asynchronous operation can do that, hence the hand-written sendmsg. On
// the loop it writes what the socket takes at once and leaves the rest to
// the session (pending()); off the loop it waits until everything is
// written, or until the client has taken nothing for the write time-out.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "logging/error.h"
#include "webserver/response_sink.h"

namespace webserver::detail {

// Writes what the socket takes at once of a and then b, without waiting.
// Returns the bytes written, or -1 with errno.
ssize_t sendNow(int fd, std::string_view a, std::string_view b);
bool wouldBlock(int err);
// strerror's text of err.
std::string errorText(int err);

// The sink of a connection: its socket. On the loop it writes what the
// socket takes at once and leaves the rest to the connection's coroutine
// (pending()); off the loop it waits until everything is written, or until
// the client has taken nothing for the write time-out.
class ConnectionSink : public ResponseSink {
 public:
  ConnectionSink(int fd, std::chrono::milliseconds writeTimeout) : fd_(fd), writeTimeout_(writeTimeout) {}

  std::optional<logging::Error> send(std::string_view head, std::string_view body) override;

  void setBlocking(bool blocking) { blocking_ = blocking; }
  bool pending() const { return !failed_ && done_ < head_.size() + body_.size(); }
  std::string_view pendingHead() const { return rest(head_); }
  std::string_view pendingBody() const { return restBody(); }
  void markFailed(bool timedOut) {
    failed_ = true;
    timedOut_ = timedOut_ || timedOut;
  }
  bool failed() const { return failed_; }
  bool timedOut() const { return timedOut_; }
  void reset() {
    head_ = body_ = {};
    done_ = 0;
  }
  std::size_t size() const { return head_.size() + body_.size(); }

 private:
  std::string_view rest(std::string_view head) const { return done_ < head.size() ? head.substr(done_) : std::string_view{}; }
  std::string_view restBody() const {
    return done_ <= head_.size() ? body_ : body_.substr(done_ - head_.size());
  }
  bool waitWritable() {
    pollfd p{fd_, POLLOUT, 0};
    for (;;) {
      const int r = ::poll(&p, 1, static_cast<int>(writeTimeout_.count()));
      if (r > 0) return true;  // writable, or an error that the next write reports
      if (r == 0) return false;
      if (errno != EINTR) return true;
    }
  }

  int fd_;
  std::chrono::milliseconds writeTimeout_;
  bool blocking_ = false;
  bool failed_ = false;
  bool timedOut_ = false;
  std::string_view head_;
  std::string_view body_;
  std::size_t done_ = 0;
};

}  // namespace webserver::detail
