// The frame's own lines on a loop thread (marked must-not-wait) when standard
// output stops draining: writeServerError returns at once, the line is
// dropped and counted, and the count goes out before the next line once
// standard output drains again. A pipe and a socket (as the journal gives).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "logging/core/logger.h"
#include "webserver/server_output.h"

namespace {

using namespace std::chrono_literals;

// Puts `fd` in place of standard output while it lives.
struct StdoutTo {
  int saved;
  explicit StdoutTo(int fd) : saved(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)) { ::dup2(fd, STDOUT_FILENO); }
  ~StdoutTo() {
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
};

// Fills the writing end until a write would wait.
void fill(int writeEnd) {
  const int flags = ::fcntl(writeEnd, F_GETFL);
  ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(1024, '#');
  while (::write(writeEnd, chunk.data(), chunk.size()) > 0) {
  }
  while (::write(writeEnd, "#", 1) > 0) {
  }
  ::fcntl(writeEnd, F_SETFL, flags);
}

// Reads everything the reading end holds now.
std::string drain(int readEnd) {
  std::string got;
  char buf[65536];
  pollfd p{readEnd, POLLIN, 0};
  while (::poll(&p, 1, 0) > 0) {
    const ssize_t n = ::read(readEnd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Runs writeServerError on a thread marked must-not-wait; true when it
// returned within a bound that holds on a loaded machine.
bool loopThreadWrites(const std::string& message) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread t([message, done] {
    logging::setThreadMustNotWait(true);
    webserver::writeServerError(message);
    done->set_value();
  });
  const bool prompt = ended.wait_for(10s) == std::future_status::ready;
  if (prompt) {
    t.join();
  } else {
    t.detach();  // stuck in a write: the test has failed, and the process ends soon
  }
  return prompt;
}

TEST(ServerOutput, ALoopThreadDropsAndCountsWhatAStalledOutputDoesNotTake) {
  struct Case {
    const char* name;
    bool socket;
  };
  for (const Case c : {Case{"pipe", false}, Case{"socket", true}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) : ::pipe2(fds, O_CLOEXEC), 0);
    const int readEnd = fds[0], writeEnd = fds[1];
    {
      StdoutTo redirect(writeEnd);
      fill(writeEnd);
      EXPECT_TRUE(loopThreadWrites("first"));
      EXPECT_TRUE(loopThreadWrites("second"));
      const std::string stalled = drain(readEnd);
      EXPECT_EQ(stalled.find("http: "), std::string::npos) << "a line was written while the output was full";
      ASSERT_TRUE(loopThreadWrites("third"));
      EXPECT_EQ(drain(readEnd), "http: 2 lines dropped while standard output was blocked\nhttp: third\n");
    }
    ::close(readEnd);
    ::close(writeEnd);
  }
}

}  // namespace
