// A thread that must not wait (an event-loop thread) never writes log output
// and never waits for a thread that does: at an asynchronous logger's
// overflow its entries are dropped and counted, a synchronous logger hands
// them to a worker, the facade does not hold it behind another thread's
// writing, and the count goes to standard output once the queue has drained.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "fd_capture.h"
#include "logging/core/logger.h"
#include "logging/log.h"
#include "test_support.h"

namespace {

using logging::LevelSet;
using logging::Logger;
using logging::LoggerKind;
using logging::LogLevel;
using testsupport::FdCapture;
using namespace std::chrono_literals;

// Generous for a loaded two-core machine under the sanitizers: a call that
// does not wait returns in microseconds, one that waits never returns here.
constexpr auto kPrompt = 10s;

// A writer whose first write waits until it is let go.
class StalledWriter : public logging_test::CaptureWriter {
 public:
  std::optional<logging::Error> write(std::string_view line) override {
    if (!entered_) {
      entered_ = true;
      reached_.set_value();
      release_.get_future().wait();
    }
    return CaptureWriter::write(line);
  }
  void waitReached() { reached_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  bool entered_ = false;
  std::promise<void> reached_;
  std::promise<void> release_;
};

TEST(LoggerMustNotWait, OverflowDropsAndCountsInsteadOfWritingInline) {
  auto w = std::make_shared<StalledWriter>();
  auto made = logging::makeLogger(logging::LoggerKind::AsyncLoop, logging::LevelSet::all(), {w}, "%Msg");
  ASSERT_TRUE(made.has_value());
  auto logger = *made;
  logger->log(LogLevel::Info, std::source_location::current(), {"stall"});
  w->waitReached();  // the worker is stuck in the writer, as on a stalled terminal

  testsupport::FdCapture out;
  const int extra = 25;
  std::promise<void> done;
  std::thread loopThread([&] {
    logging::setThreadMustNotWait(true);
    for (std::size_t i = 0; i < Logger::kQueueLimit + extra; ++i) {
      logger->log(LogLevel::Info, std::source_location::current(), {"m", static_cast<int>(i)});
    }
    logging::setThreadMustNotWait(false);
    done.set_value();
  });
  // Every call returns while the writer is still stuck.
  const bool prompt = done.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const std::size_t writtenMeanwhile = w->lines().size();
  w->release();
  loopThread.join();
  ASSERT_TRUE(prompt) << "a thread that must not wait waited for the writer";
  EXPECT_EQ(writtenMeanwhile, 0u);

  logger->flush();
  const auto lines = w->lines();
  ASSERT_EQ(lines.size(), Logger::kQueueLimit + 1);  // "stall" and the queue; the rest were dropped
  EXPECT_EQ(lines.back(), "m" + std::to_string(Logger::kQueueLimit - 1));
  EXPECT_EQ(out.finish(), "logging queue overflow: " + std::to_string(extra) +
                              " messages dropped from threads that must not wait.\n");

  // Other threads still write the queue inline at overflow, as before.
  EXPECT_FALSE(logging::threadMustNotWait());
}

// A writer whose write of the line "stall" waits until release(), as on a
// terminal that is paused; release() may come more than once.
class GateWriter : public logging_test::CaptureWriter {
 public:
  std::optional<logging::Error> write(std::string_view line) override {
    if (line == "stall") {
      std::unique_lock lock(mu_);
      reached_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    }
    return CaptureWriter::write(line);
  }
  bool waitReached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPrompt, [this] { return reached_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool released_ = false;
};

// Lets the writer (if any) go and puts the default logger back on every way
// out of a test, so that a failed check cannot leave a thread stuck in the writer.
struct Restore {
  std::shared_ptr<GateWriter> w;
  ~Restore() {
    if (w) w->release();
    (void)logging::installLogger(logging::defaultLogger());
  }
};

std::shared_ptr<Logger> install(LoggerKind kind, std::shared_ptr<logging::Writer> w) {
  auto made = logging::makeLogger(kind, LevelSet::all(), {std::move(w)}, "%Msg");
  EXPECT_TRUE(made.has_value());
  if (!made) return nullptr;
  EXPECT_FALSE(logging::installLogger(*made).has_value());
  return *made;
}

// Runs `body` on a thread marked must-not-wait; true when it ended within kPrompt.
// The thread is joined in any case.
template <class Body>
bool returnsPromptly(std::thread& t, Body body) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  t = std::thread([body, done] {
    logging::setThreadMustNotWait(true);
    body();
    logging::setThreadMustNotWait(false);
    done->set_value();
  });
  return ended.wait_for(kPrompt) == std::future_status::ready;
}

// An ordinary thread whose entry overflows the queue writes it out itself
// (here it waits for the stalled writer); a loop thread that logs meanwhile
// must not wait for it through the facade: its entry is dropped and counted.
TEST(FacadeMustNotWait, ALoopThreadIsNotHeldBehindAnOverflowingThread) {
  auto w = std::make_shared<GateWriter>();
  Restore restore{w};
  ASSERT_TRUE(install(LoggerKind::AsyncLoop, w));
  logInfo("stall");
  ASSERT_TRUE(w->waitReached()) << "the worker never reached the writer";

  FdCapture out;
  std::atomic<bool> full{false};
  std::thread ordinary([&] {
    for (std::size_t i = 0; i < Logger::kQueueLimit; ++i) logInfo("m", static_cast<int>(i));
    full = true;
    logInfo("overflow");  // waits for the stalled writer, then may write the queue inline
  });
  while (!full) std::this_thread::sleep_for(1ms);
  // Give the ordinary thread time to get into its overflow. A correct facade
  // passes whatever the timing; this only makes the faulty one show.
  std::this_thread::sleep_for(200ms);

  std::thread loop;
  const bool prompt = returnsPromptly(loop, [] { logInfo("from the loop"); });
  w->release();
  ordinary.join();
  loop.join();
  logging::flushLog();
  const std::string text = out.finish();  // before any check, whose message would go there
  EXPECT_TRUE(prompt) << "a thread that must not wait waited on the facade";

  const auto lines = w->lines();
  ASSERT_EQ(lines.size(), Logger::kQueueLimit + 2);  // "stall", the queue, "overflow"
  EXPECT_EQ(lines.front(), "stall");
  EXPECT_EQ(lines.back(), "overflow");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "from the loop"), 0);
  EXPECT_NE(text.find("logging queue overflow: 1 message dropped from threads that must not wait.\n"),
            std::string::npos) << text;
}

// A synchronous logger writes an ordinary thread's entry in that thread, but
// a loop thread's entries go to a worker through a small queue; when that is
// full they are dropped and counted.
TEST(FacadeMustNotWait, ASynchronousLoggerDoesNotWriteInALoopThread) {
  auto w = std::make_shared<GateWriter>();
  Restore restore{w};
  ASSERT_TRUE(install(LoggerKind::Sync, w));
  std::thread ordinary([] { logInfo("stall"); });  // written inline, stuck in the writer
  ASSERT_TRUE(w->waitReached()) << "the ordinary thread never reached the writer";

  FdCapture out;
  const int extra = 25;
  std::thread loop;
  const auto side = static_cast<int>(Logger::kSideQueueLimit);
  std::thread::id loopId;
  const bool prompt = returnsPromptly(loop, [&] {
    loopId = std::this_thread::get_id();
    for (int i = 0; i < side + extra; ++i) logInfo("l", i);
  });
  const std::size_t writtenMeanwhile = w->lines().size();
  w->release();
  ordinary.join();
  loop.join();
  logging::flushLog();
  const std::string text = out.finish();  // before any check, whose message would go there
  ASSERT_TRUE(prompt) << "a thread that must not wait waited for a synchronous write";
  EXPECT_EQ(writtenMeanwhile, 0u);

  const auto lines = w->lines();
  const auto threads = w->threads();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(1 + side));
  EXPECT_EQ(lines.front(), "stall");
  for (int i = 0; i < side; ++i) ASSERT_EQ(lines[1 + i], "l" + std::to_string(i));
  EXPECT_EQ(std::count(threads.begin(), threads.end(), loopId), 0) << "the loop thread wrote";
  EXPECT_EQ(text, "logging queue overflow: " + std::to_string(extra) +
                      " messages dropped from threads that must not wait.\n");

  // Ordinary threads still write in their own thread, at once.
  logInfo("after");
  ASSERT_EQ(w->lines().back(), "after");
  EXPECT_EQ(w->threads().back(), std::this_thread::get_id());
}

// Log calls race with installs: every entry reaches exactly one logger, the
// old logger's close writes what it took or hands it to the new one, and no
// internal-error line appears. Both kinds take part.
TEST(FacadeMustNotWait, InstallsWhileThreadsLogLoseNothing) {
  Restore restore{nullptr};
  FdCapture err(STDERR_FILENO);
  // Two ordinary threads and two loop threads; the loop threads' entries
  // together stay below the smallest queue limit, so that none is dropped.
  constexpr int kThreads = 4;
  const auto count = [](int t) { return t % 2 == 0 ? 3000 : static_cast<int>(Logger::kSideQueueLimit) / 2 - 1; };
  std::vector<std::shared_ptr<logging_test::CaptureWriter>> writers;
  const auto next = [&writers] {
    auto w = std::make_shared<logging_test::CaptureWriter>();
    writers.push_back(w);
    return install(writers.size() % 2 ? LoggerKind::AsyncLoop : LoggerKind::Sync, w) != nullptr;
  };
  ASSERT_TRUE(next());  // before the first entry, which must not reach the default logger
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  std::size_t expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    expected += static_cast<std::size_t>(count(t));
    threads.emplace_back([t, n = count(t), &running] {
      logging::setThreadMustNotWait(t % 2 == 1);
      for (int i = 0; i < n; ++i) logInfo("t", t, " ", i);
      --running;
    });
  }
  bool installed = true;
  while (installed && running > 0) installed = next();
  for (auto& th : threads) th.join();
  ASSERT_TRUE(installed);
  ASSERT_FALSE(logging::installLogger(logging::defaultLogger()).has_value());  // closes the last

  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& w : writers) {
    std::vector<int> last(kThreads, -1);
    for (const auto& line : w->lines()) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      EXPECT_GT(i, last[t]) << "out of order in one logger: " << line;
      last[t] = i;
      seen.insert(line);
      ++total;
    }
  }
  EXPECT_EQ(total, expected) << "over " << writers.size() << " loggers";
  EXPECT_EQ(seen.size(), expected);
  EXPECT_EQ(err.finish(), "");
}

// Only a logger that is still current and closed drops an entry, with an
// internal-error line (after shutdownLog).
TEST(FacadeMustNotWait, ACurrentClosedLoggerReportsTheEntry) {
  Restore restore{nullptr};
  auto w = std::make_shared<logging_test::CaptureWriter>();
  auto logger = install(LoggerKind::AsyncLoop, w);
  ASSERT_TRUE(logger);
  logger->close();
  FdCapture err(STDERR_FILENO);
  logInfo("late");
  EXPECT_EQ(err.finish(),
            "logging internal error: the log queue is closed, cannot process the entry: level 2, message \"late\"\n");
  EXPECT_TRUE(w->lines().empty());
}

}  // namespace
