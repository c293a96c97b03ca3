// Network peers that are dead or stuck must not hold the logger: the mail and
// connection writers of a configuration run behind a queue of their own
// (BackgroundWriter), which drops and counts lines when it is full and waits
// only a bounded time when flushed or closed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <source_location>
#include <thread>

#include "../logging/test_support.h"
#include "fd_capture.h"
#include "listeners.h"
#include "logging/config/log_config.h"
#include "logging/core/logger.h"
#include "logging/writers/background_writer.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// An inner writer that blocks every write until released.
class GateWriter : public logging_test::CaptureWriter {
 public:
  std::optional<logging::Error> write(std::string_view line) override {
    std::unique_lock lock(gateMu_);
    gate_.wait(lock, [this] { return open_; });
    lock.unlock();
    return CaptureWriter::write(line);
  }
  void open() {
    {
      std::lock_guard lock(gateMu_);
      open_ = true;
    }
    gate_.notify_all();
  }

 private:
  std::mutex gateMu_;
  std::condition_variable gate_;
  bool open_ = false;
};

TEST(BackgroundWriter, QueuesDropsWhenFullAndReportsTheCount) {
  auto inner = std::make_unique<GateWriter>();
  GateWriter* gate = inner.get();
  logging::BackgroundWriter w(std::move(inner),
                              {.name = "peer", .capacity = 3, .flushWait = 200ms, .noticeEvery = 100ms});
  const auto t0 = Clock::now();
  // The first line is taken by the thread (and blocks there), three wait.
  EXPECT_FALSE(w.write("1\n"));
  std::this_thread::sleep_for(50ms);
  for (const char* line : {"2\n", "3\n", "4\n"}) EXPECT_FALSE(w.write(line));
  auto firstDrop = w.write("5\n");
  ASSERT_TRUE(firstDrop);
  EXPECT_NE(firstDrop->text.find("lines are dropped until it catches up (1 line dropped since the last notice)"),
            std::string::npos)
      << firstDrop->text;
  EXPECT_FALSE(w.write("6\n"));  // dropped quietly: a notice a period at most
  EXPECT_LT(Clock::now() - t0, 1s);
  // A flush gives up after its bounded wait and says how many lines wait.
  auto flushed = w.flush();
  ASSERT_TRUE(flushed);
  EXPECT_NE(flushed->text.find("3 lines still wait"), std::string::npos) << flushed->text;

  gate->open();
  ASSERT_FALSE(w.flush());
  std::this_thread::sleep_for(150ms);
  testsupport::FdCapture err(STDERR_FILENO);
  EXPECT_FALSE(w.write("7\n"));
  const std::string reports = err.finish();
  EXPECT_NE(reports.find("peer: the peer caught up; 1 line dropped meanwhile"), std::string::npos) << reports;
  ASSERT_FALSE(w.close());
  EXPECT_EQ(gate->lines(), (std::vector<std::string>{"1\n", "2\n", "3\n", "4\n", "7\n"}));
  EXPECT_TRUE(gate->closed());
}

// A peer that is healthy but slower than the log: the queue fills and drains
// again and again. The notices come once a period at most, not once per
// fill, and together they count every dropped line.
TEST(BackgroundWriter, NoticesAreRateLimitedAndCountEveryDrop) {
  class SlowWriter : public logging_test::CaptureWriter {
   public:
    std::optional<logging::Error> write(std::string_view line) override {
      std::this_thread::sleep_for(2ms);
      return CaptureWriter::write(line);
    }
  };
  auto inner = std::make_unique<SlowWriter>();
  SlowWriter* slow = inner.get();
  logging::BackgroundWriter w(std::move(inner),
                              {.name = "peer", .capacity = 2, .flushWait = 2s, .noticeEvery = 100ms});
  testsupport::FdCapture err(STDERR_FILENO);
  std::vector<std::string> notices;
  int written = 0;
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < 500ms) {
    if (auto e = w.write("x\n")) notices.push_back(e->text);
    ++written;
    std::this_thread::sleep_for(500us);
  }
  ASSERT_FALSE(w.flush());
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(w.write("last\n"));
  ++written;
  ASSERT_FALSE(w.close());
  const std::string told = err.finish();
  // Every report, returned or written, with its count.
  std::uint64_t reported = 0;
  std::size_t reports = notices.size();
  static const std::regex returned(R"(\((\d+) lines? dropped since the last notice\))");
  for (const auto& n : notices) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(n, m, returned)) << n;
    reported += std::stoull(m[1]);
  }
  static const std::regex written_(R"(peer: (?:the peer caught up; )?(\d+) lines? dropped)");
  for (auto it = std::sregex_iterator(told.begin(), told.end(), written_); it != std::sregex_iterator(); ++it) {
    reported += std::stoull((*it)[1]);
    ++reports;
  }
  const std::uint64_t dropped = static_cast<std::uint64_t>(written) - slow->lines().size();
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(reported, dropped) << told;
  EXPECT_LE(reports, 500 / 100 + 3u) << told;
}

TEST(BackgroundWriter, CloseWithAStuckPeerIsBoundedAndCountsTheLinesLeft) {
  auto inner = std::make_unique<GateWriter>();
  GateWriter* gate = inner.get();
  logging::BackgroundWriter w(std::move(inner), {.name = "peer", .capacity = 10, .flushWait = 100ms});
  for (const char* line : {"a\n", "b\n", "c\n"}) EXPECT_FALSE(w.write(line));
  std::this_thread::sleep_for(30ms);
  testsupport::FdCapture err(STDERR_FILENO);
  // The thread is stuck in "a"; close waits 100 ms, then lets it finish that line.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    gate->open();
  });
  const auto t0 = Clock::now();
  EXPECT_FALSE(w.close());
  const auto took = Clock::now() - t0;
  release.join();
  const std::string reports = err.finish();
  EXPECT_LT(took, 2s);
  EXPECT_NE(reports.find("peer: closed with 2 lines not sent"), std::string::npos) << reports;
  EXPECT_EQ(gate->lines(), std::vector<std::string>{"a\n"});
  EXPECT_TRUE(w.write("late\n").has_value());
}

// The audit's case: a console writer beside a connection to a dead host. The
// console lines keep coming at once, and no call waits for the host.
TEST(SlowPeer, ADeadHostHoldsNeitherTheConsoleNorTheCaller) {
  logwriters_test::Blackhole dead;
  int console[2];
  ASSERT_EQ(::pipe2(console, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string config = "<logconfig><outputs formatid=\"m\"><console/><conn net=\"tcp\" addr=\"127.0.0.1:" +
                             std::to_string(dead.port()) +
                             "\"/></outputs><formats><format id=\"m\" format=\"%Msg%n\"/></formats></logconfig>";
  testsupport::FdCapture err(STDERR_FILENO);
  auto logger = logging::loadLoggerFromText(config, {.consoleFd = console[1]});
  ASSERT_TRUE(logger) << logger.error().text;
  auto worst = Clock::duration::zero();
  const auto t0 = Clock::now();
  for (int i = 0; i < 5; ++i) {
    const auto a = Clock::now();
    (*logger)->log(logging::LogLevel::Info, std::source_location::current(), {"line", i});
    worst = std::max(worst, Clock::now() - a);
  }
  std::string got;
  while (got.size() < 30 && Clock::now() - t0 < 3s) {
    char buf[256];
    const ssize_t n = ::read(console[0], buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    else std::this_thread::sleep_for(5ms);
  }
  const auto consoleTook = Clock::now() - t0;
  EXPECT_EQ(got, "line0\nline1\nline2\nline3\nline4\n");
  EXPECT_LT(consoleTook, 2s);  // the connect time-out is 5 s
  EXPECT_LT(worst, 1s);
  logger->reset();  // closing waits for the one connect in progress, no more
  ::close(console[0]);
  ::close(console[1]);
  const std::string reports = err.finish();
  EXPECT_NE(reports.find("dial tcp"), std::string::npos) << reports;
}

}  // namespace

namespace {

// Memory is bounded in bytes as well as lines: 64 KiB lines for a peer that
// takes nothing fill a peer's queue up to its byte bound only (the rest is
// dropped and counted), and the logger's own queue is written out by the
// caller once its entries hold more than its byte bound (nothing dropped).
TEST(ByteBounds, LongLinesForAStuckPeer) {
  const std::string big(64 * 1024, 'x');
  {
    auto inner = std::make_unique<GateWriter>();
    GateWriter* gate = inner.get();
    logging::BackgroundWriter w(std::move(inner), {.name = "peer", .flushWait = 5s});
    testsupport::FdCapture err(STDERR_FILENO);
    for (int i = 0; i < 1000; ++i) (void)w.write(big);  // 64 MB offered
    gate->open();
    ASSERT_FALSE(w.flush());
    ASSERT_FALSE(w.close());
    err.finish();
    const std::size_t taken = gate->lines().size();
    EXPECT_LE(taken * big.size(), (8u << 20) + 2 * big.size()) << taken;  // the bound, and the line under way
    EXPECT_GE(taken, (8u << 20) / big.size() - 1);
  }
  {
    // The worker waits before its first entry (holding nothing), so the
    // queue only grows: past its byte bound the caller writes it out itself.
    auto capture = std::make_shared<logging_test::CaptureWriter>();
    std::atomic<bool> go{false};
    logging::LoggerOptions options;
    options.workerStart = [&go] {
      while (!go) std::this_thread::sleep_for(1ms);
    };
    auto logger = logging::makeLogger(logging::LoggerKind::AsyncLoop, logging::LevelSet::all(), {capture},
                                      "%Msg%n", std::move(options));
    ASSERT_TRUE(logger);
    testsupport::FdCapture out(STDOUT_FILENO);
    for (int i = 0; i < 200; ++i) (*logger)->log(logging::LogLevel::Info, std::source_location::current(), {big});
    const std::size_t byCaller = capture->lines().size();
    go = true;
    (*logger)->flush();
    const std::string notices = out.finish();
    EXPECT_NE(notices.find("logging queue overflow: more than 8388608 bytes in the queue. Flushing."), std::string::npos)
        << notices;
    EXPECT_GE(byCaller, 100u);                // written out by the caller at the bound
    EXPECT_LT(byCaller, 200u);
    EXPECT_EQ(capture->lines().size(), 200u);  // the logger's own queue loses nothing
    (*logger)->close();
  }
}

}  // namespace
