#include "logging/writers/background_writer.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "logging/base/internal_error.h"
#include "logging/base/stop_deadline.h"

namespace logging {

namespace {

using Clock = std::chrono::steady_clock;

std::string linesText(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " line" : " lines"); }

}  // namespace

struct BackgroundWriter::State {
  State(std::unique_ptr<Writer> w, BackgroundOptions o) : opt(std::move(o)), inner(std::move(w)) {}

  const BackgroundOptions opt;
  const std::unique_ptr<Writer> inner;  // used by the thread, and by close() after it ended

  std::mutex mu;
  std::condition_variable work;  // a line arrived, or stop
  std::condition_variable idle;  // the queue emptied, or the thread ended
  std::deque<std::string> queue;
  std::size_t bytes = 0;          // in the queue
  bool busy = false;              // the thread is writing a line
  bool stop = false;
  bool closed = false;
  bool ended = false;             // the thread has ended
  bool dropping = false;          // lines were dropped since the queue last took one
  std::uint64_t untold = 0;       // dropped lines not yet told
  Clock::time_point lastNotice = Clock::time_point::min();

  bool full(std::size_t lineSize) const {
    return queue.size() >= opt.capacity || (!queue.empty() && bytes + lineSize > opt.capacityBytes);
  }
  bool noticeDue(Clock::time_point now) const {
    return lastNotice == Clock::time_point::min() || now - lastNotice >= opt.noticeEvery;
  }
  bool idleNow() const { return queue.empty() && !busy; }

  static void run(const std::shared_ptr<State>& s) {
    std::unique_lock lock(s->mu);
    for (;;) {
      s->work.wait(lock, [&] { return s->stop || !s->queue.empty(); });
      if (s->stop) break;
      std::string line = std::move(s->queue.front());
      s->queue.pop_front();
      s->bytes -= line.size();
      s->busy = true;
      lock.unlock();
      auto err = s->inner->write(line);
      if (err && !err->text.empty()) reportInternalError(err->text);
      lock.lock();
      s->busy = false;
      if (s->queue.empty()) s->idle.notify_all();
    }
    s->ended = true;
    s->idle.notify_all();
  }
};

BackgroundWriter::BackgroundWriter(std::unique_ptr<Writer> inner, BackgroundOptions options)
    : s_(std::make_shared<State>(std::move(inner), std::move(options))) {
  thread_ = std::thread([s = s_] { State::run(s); });
}

BackgroundWriter::~BackgroundWriter() { (void)close(); }

bool BackgroundWriter::keepsLinesApart() const { return s_->inner->keepsLinesApart(); }

std::optional<Error> BackgroundWriter::write(std::string_view line) {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  if (s.closed) return Error(s.opt.name + ": closed");
  const auto now = Clock::now();
  if (s.full(line.size())) {
    ++s.untold;
    s.dropping = true;
    if (!s.noticeDue(now)) return std::nullopt;
    s.lastNotice = now;
    const std::uint64_t n = std::exchange(s.untold, 0);
    return Error(s.opt.name + ": " + linesText(s.queue.size()) + " (" + std::to_string(s.bytes) +
                 " bytes) wait for a slow peer; lines are dropped until it catches up (" + linesText(n) +
                 " dropped since the last notice)");
  }
  s.bytes += line.size();
  s.queue.emplace_back(line);
  std::uint64_t told = 0;
  if (s.dropping && s.noticeDue(now)) {
    s.dropping = false;
    s.lastNotice = now;
    told = std::exchange(s.untold, 0);
  }
  lock.unlock();
  s.work.notify_one();
  if (told > 0)
    reportInternalError(s.opt.name + ": the peer caught up; " + linesText(told) + " dropped meanwhile");
  return std::nullopt;
}

std::optional<Error> BackgroundWriter::flush() {
  State& s = *s_;
  std::unique_lock lock(s.mu);
  if (s.closed) return std::nullopt;
  if (!s.idle.wait_until(lock, waitEnd(s.opt.flushWait), [&] { return s.idleNow(); }))
    return Error(s.opt.name + ": " + std::to_string(s.queue.size()) + " lines still wait for the peer");
  return std::nullopt;
}

std::optional<Error> BackgroundWriter::close() {
  State& s = *s_;
  std::size_t left = 0;
  std::uint64_t untold = 0;
  bool ended = false;
  {
    std::unique_lock lock(s.mu);
    if (s.closed) return std::nullopt;
    s.closed = true;
    const auto end = waitEnd(s.opt.flushWait);
    (void)s.idle.wait_until(lock, end, [&] { return s.idleNow(); });
    left = s.queue.size();
    s.queue.clear();
    s.bytes = 0;
    s.stop = true;
    s.work.notify_all();
    // The line under way may finish until the same end; after that the
    // writer is asked to give it up.
    if (!s.idle.wait_until(lock, end, [&] { return s.ended; })) {
      lock.unlock();
      s.inner->cancel();
      lock.lock();
      (void)s.idle.wait_for(lock, s.opt.cancelWait, [&] { return s.ended; });
    }
    ended = s.ended;
    untold = std::exchange(s.untold, 0);
  }
  if (ended) {
    thread_.join();
  } else {
    thread_.detach();  // it holds the state; the line it writes is lost
    ++left;
  }
  if (untold > 0) reportInternalError(s.opt.name + ": " + linesText(untold) + " dropped for a slow peer");
  if (left > 0) reportInternalError(s.opt.name + ": closed with " + linesText(left) + " not sent");
  if (!ended) return std::nullopt;
  return s.inner->close();
}

}  // namespace logging
