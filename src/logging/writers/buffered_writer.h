// BufferedWriter: collects lines in a buffer of `size` bytes in front of one
// child writer and hands them on in one write per flush.
//
// The buffer grows as lines arrive, up to `size`; nothing is reserved up front.
// A line longer than the buffer flushes the buffer, then goes to the child
// directly; a line that does not fit in the free space flushes the buffer
// first; any other line is only appended. Flushing writes the buffer's content
// to the child in one write (one write per line when the child keeps lines
// apart: a datagram peer gets lines, not flushes) and empties the buffer, also when that write fails
// (lines are not retried). With a flush period above zero a flusher thread,
// started with the writer, flushes every period until the writer is closed or
// destroyed; its failures go to the internal-error line. flush() flushes the
// buffer and then the child; close() flushes, stops the flusher and closes the
// child. The buffer and the child are used under the writer's mutex only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/writers/writer.h"

namespace logging {

// The longest flush period: half of what the monotonic clock counts in
// nanoseconds (about 146 years), so that a wait's deadline never overflows.
// The loader refuses longer ones; the writer shortens them to this.
inline constexpr std::chrono::milliseconds kMaxFlushPeriod{
    std::chrono::nanoseconds::max().count() / 2 / 1'000'000};

struct BufferedOptions {
  std::size_t size = 0;                      // buffer size in bytes, above 0
  std::chrono::milliseconds flushPeriod{0};  // 0: no periodic flush
};

class BufferedWriter : public Writer {
 public:
  BufferedWriter(BufferedOptions options, std::unique_ptr<Writer> child);
  ~BufferedWriter() override;

  std::optional<Error> write(std::string_view line) override;
  // The line as the child would put it out (its priority marks kept).
  std::optional<Error> writeLine(LogLevel level, std::string_view line) override;
  std::optional<Error> flush() override;
  std::optional<Error> close() override;

 private:
  std::optional<Error> flushBufferLocked();
  void flusherLoop();
  void stopFlusher();

  const BufferedOptions opt_;
  std::unique_ptr<Writer> child_;

  std::mutex mu_;
  std::string buffer_;
  std::vector<std::size_t> ends_;  // where each line in buffer_ ends, for a child that keeps lines apart
  std::string marked_;  // writeLine's scratch, used by the one writing thread
  bool stop_ = false;  // under mu_
  std::condition_variable stopCv_;
  std::thread flusher_;
};

}  // namespace logging
