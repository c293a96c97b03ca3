// BackgroundWriter: puts a writer that talks to a network peer (mail, a
// connection) on a thread of its own behind a bounded queue, so that neither
// the logger's worker nor a caller ever waits for that peer.
//
// write() only copies the line into the queue. When `capacity` lines already
// wait, the line is dropped: the first drop returns an error (the logger
// reports it), later ones are only counted, and the count is reported when the
// queue takes a line again. The thread writes the lines in order to the inner
// writer; an error it returns goes to the internal-error line. flush() waits
// until every queued line has been handed to the inner writer, at most
// `flushWait`. close() does the same, then stops the thread (which may finish
// the line it is writing, one time-out of the inner writer at most), reports
// the lines left in the queue as lost and closes the inner writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "logging/writers/writer.h"

namespace logging {

struct BackgroundOptions {
  std::string name;                         // names the writer in reports
  std::size_t capacity = 10000;             // lines that may wait
  std::chrono::milliseconds flushWait{15000};
};

class BackgroundWriter : public Writer {
 public:
  BackgroundWriter(std::unique_ptr<Writer> inner, BackgroundOptions options);
  ~BackgroundWriter() override;

  std::optional<Error> write(std::string_view line) override;
  std::optional<Error> flush() override;
  std::optional<Error> close() override;

 private:
  void run();
  // mu_ held: waits until the queue is empty and the thread idle, or timeout.
  bool waitIdle(std::unique_lock<std::mutex>& lock);

  const BackgroundOptions opt_;
  std::unique_ptr<Writer> inner_;  // used by the thread only, and by close() after it ended

  std::mutex mu_;
  std::condition_variable work_;  // a line arrived, or stop
  std::condition_variable idle_;  // the queue emptied
  std::deque<std::string> queue_;
  bool busy_ = false;             // the thread is writing a line
  bool stop_ = false;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;     // lines dropped since the queue was last open
  std::thread thread_;
};

}  // namespace logging
