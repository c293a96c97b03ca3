// BackgroundWriter: puts a writer that talks to a network peer (mail, a
// connection) on a thread of its own behind a bounded queue, so that neither
// the logger's worker nor a caller ever waits for that peer.
//
// write() only copies the line into the queue. The queue holds at most
// `capacity` lines and `capacityBytes` bytes (one line alone is always
// taken); beyond that a line is dropped and counted. The drops are told at
// most once every `noticeEvery`: a write that drops returns the notice (the
// logger reports it) with the lines dropped since the last one, and when the
// queue takes lines again, a last notice says how many more were dropped
// (close() tells a count still untold). The thread writes the lines in order
// to the inner writer; an error it returns goes to the internal-error line.
//
// flush() waits until every queued line has been handed to the inner writer,
// at most `flushWait` and never past the stop deadline (stop_deadline.h).
// close() waits the same way, then lets the thread finish the line it is
// writing until that same end; a thread still busy then is told to cancel()
// and given a little more, and one that still does not end is left behind
// (it owns what it uses, so nothing waits for it). The lines left in the
// queue are reported as lost; the inner writer is closed when its thread has
// ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "logging/writers/writer.h"

namespace logging {

struct BackgroundOptions {
  std::string name;                           // names the writer in reports
  std::size_t capacity = 10000;               // lines that may wait
  std::size_t capacityBytes = 8u << 20;       // bytes that may wait
  std::chrono::milliseconds flushWait{15000};
  std::chrono::milliseconds noticeEvery{1000};
  std::chrono::milliseconds cancelWait{1500};  // after cancel(), at close
};

class BackgroundWriter : public Writer {
 public:
  BackgroundWriter(std::unique_ptr<Writer> inner, BackgroundOptions options);
  ~BackgroundWriter() override;

  std::optional<Error> write(std::string_view line) override;
  std::optional<Error> flush() override;
  std::optional<Error> close() override;
  bool keepsLinesApart() const override;

  struct State;

 private:
  std::shared_ptr<State> s_;  // shared with the thread
  std::thread thread_;
};

}  // namespace logging
