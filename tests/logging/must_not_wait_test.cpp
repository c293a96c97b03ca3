// A thread that must not wait (an event-loop thread) never writes the
// queue inline: at overflow its entries are dropped and counted, and the
// count goes to standard output once the queue has drained.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "fd_capture.h"
#include "logging/core/logger.h"
#include "test_support.h"

namespace {

using logging::Logger;
using logging::LogLevel;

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

}  // namespace
