#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fd_capture.h"
#include "logging/log.h"
#include "logging/core/logger.h"
#include "test_support.h"

namespace {

using logging::LevelSet;
using logging::Logger;
using logging::LoggerKind;
using logging::LogLevel;
using logging_test::CaptureWriter;
using testsupport::FdCapture;

std::shared_ptr<Logger> newLogger(LoggerKind kind, std::shared_ptr<CaptureWriter> w,
                                  LevelSet levels = LevelSet::all(),
                                  logging::LoggerOptions options = {}) {
  auto made = logging::makeLogger(kind, levels, {w}, "%Msg", std::move(options));
  EXPECT_TRUE(made.has_value());
  return made ? *made : nullptr;
}

// Installs a logger for one test and puts the default logger back after it.
class FacadeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ASSERT_FALSE(logging::installLogger(logging::defaultLogger()).has_value());
  }
};

std::string msg(int n) { return "m" + std::to_string(n); }

// Whether `text` is exactly the default-format lines of `tails`: each line a
// nanosecond count of at least 19 digits, then the tail (" [Info] start!\n").
bool defaultLines(std::string_view text, std::initializer_list<std::string_view> tails) {
  for (std::string_view tail : tails) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits < 19 || !text.substr(digits).starts_with(tail)) return false;
    text.remove_prefix(digits + tail.size());
  }
  return text.empty();
}

TEST(Logger, SyncWritesInTheCallingThread) {
  auto w = std::make_shared<CaptureWriter>();
  auto logger = newLogger(LoggerKind::Sync, w);
  logger->log(LogLevel::Info, std::source_location::current(), {"a", 1});
  logger->logFormat(LogLevel::Error, std::source_location::current(), "%s=%d", {"k", 2});
  EXPECT_EQ(w->lines(), (std::vector<std::string>{"a1", "k=2"}));
  EXPECT_EQ(w->threads(), std::vector<std::thread::id>(2, std::this_thread::get_id()));
}

TEST(Logger, LevelFilterDropsOtherLevels) {
  auto w = std::make_shared<CaptureWriter>();
  auto logger = newLogger(LoggerKind::Sync, w, LevelSet{LogLevel::Info, LogLevel::Error});
  for (LogLevel l : {LogLevel::Trace, LogLevel::Info, LogLevel::Warn, LogLevel::Error})
    logger->log(l, std::source_location::current(), {std::string(logging::levelFullName(l))});
  EXPECT_EQ(w->lines(), (std::vector<std::string>{"Info", "Error"}));
}

TEST(Logger, AsyncWorkerWritesInOrderAndFlushDrains) {
  auto w = std::make_shared<CaptureWriter>();
  auto logger = newLogger(LoggerKind::AsyncLoop, w);
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    logger->log(LogLevel::Info, std::source_location::current(), {"m", i});
    want.push_back(msg(i));
  }
  logger->flush();
  EXPECT_EQ(w->lines(), want);
  EXPECT_GE(w->flushes(), 1);
}

TEST(Logger, OverflowNoticeAndSynchronousDrain) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  auto w = std::make_shared<CaptureWriter>();
  auto logger = newLogger(LoggerKind::AsyncLoop, w, LevelSet::all(),
                          {.workerStart = [opened] { opened.wait(); }});
  // Declared after the logger: a failed check still lets the worker go before
  // the logger's destructor waits for it.
  struct Opener {
    std::promise<void>& p;
    bool done = false;
    void open() {
      if (!done) p.set_value(), done = true;
    }
    ~Opener() { open(); }
  } opener{gate};
  const auto limit = static_cast<int>(Logger::kQueueLimit);

  FdCapture out(STDOUT_FILENO);
  for (int i = 0; i < limit; ++i)
    logger->log(LogLevel::Info, std::source_location::current(), {"m", i});
  const bool quietUpToTheLimit = w->lines().empty();
  logger->log(LogLevel::Info, std::source_location::current(), {"m", limit});
  const auto drained = w->lines();
  const auto drainThreads = w->threads();
  EXPECT_EQ(out.finish(),
            "logging queue overflow: more than 10000 messages in the queue. Flushing.\n");

  EXPECT_TRUE(quietUpToTheLimit);
  ASSERT_EQ(drained.size(), Logger::kQueueLimit);
  for (int i = 0; i < limit; ++i) ASSERT_EQ(drained[i], msg(i));
  EXPECT_EQ(drainThreads, std::vector<std::thread::id>(drained.size(), std::this_thread::get_id()));

  opener.open();
  logger->flush();
  const auto all = w->lines();
  ASSERT_EQ(all.size(), Logger::kQueueLimit + 1);
  EXPECT_EQ(all.back(), msg(limit));
}

// A writer whose write() of the line "block" waits until it is let go.
class BlockingWriter : public CaptureWriter {
 public:
  std::optional<logging::Error> write(std::string_view line) override {
    if (line == "block") {
      entered_.set_value();
      release_.get_future().wait();
    }
    return CaptureWriter::write(line);
  }
  void waitEntered() { entered_.get_future().wait(); }
  void release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::promise<void> release_;
};

TEST(Logger, ABlockedWriterDelaysOnlyTheWorker) {
  auto w = std::make_shared<BlockingWriter>();
  auto logger = newLogger(LoggerKind::AsyncLoop, w);
  logger->log(LogLevel::Info, std::source_location::current(), {"block"});
  w->waitEntered();  // the worker is now inside write()

  // Another thread's calls return while the writer is still blocked.
  std::promise<void> logged;
  std::thread caller([&] {
    for (int i = 0; i < 100; ++i) logger->log(LogLevel::Info, std::source_location::current(), {"m", i});
    logged.set_value();
  });
  const bool prompt =
      logged.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const auto whileBlocked = w->lines();
  w->release();
  caller.join();
  EXPECT_TRUE(prompt);
  EXPECT_TRUE(whileBlocked.empty());

  // flush() returns with every earlier line written, in order.
  logger->flush();
  std::vector<std::string> want{"block"};
  for (int i = 0; i < 100; ++i) want.push_back(msg(i));
  EXPECT_EQ(w->lines(), want);
}

TEST(Logger, TimedKindsPauseWithoutHoldingTheQueue) {
  using namespace std::chrono;
  // A pause far longer than the rest of the test takes even on a slow
  // machine: a flush() or close() that waited for it would take 12 s.
  const auto longPause = nanoseconds(12'000'000'000);
  const logging::LoggerOptions timer{.workerStart = {}, .interval = longPause};
  const logging::LoggerOptions adaptive{
      .workerStart = {}, .minInterval = longPause, .maxInterval = longPause, .critMsgCount = 10};
  for (auto [kind, options] : {std::pair{LoggerKind::AsyncTimer, timer},
                               std::pair{LoggerKind::Adaptive, adaptive}}) {
    auto w = std::make_shared<CaptureWriter>();
    auto made = logging::makeLogger(kind, LevelSet::all(), {w}, "%Msg", options);
    ASSERT_TRUE(made.has_value());
    auto logger = *made;
    logger->log(LogLevel::Info, std::source_location::current(), {"first"});
    const auto wait = steady_clock::now();
    while (w->lines().empty() && steady_clock::now() - wait < seconds(10))
      std::this_thread::sleep_for(milliseconds(1));
    ASSERT_EQ(w->lines().size(), 1u) << "the worker never wrote the first line";
    // The worker now pauses (it began before this point); calls still go
    // straight into the queue, and flush() and close() do not wait for the
    // pause to end.
    const auto start = steady_clock::now();
    for (int i = 0; i < 50; ++i) logger->log(LogLevel::Info, std::source_location::current(), {"m", i});
    logger->flush();
    EXPECT_EQ(w->lines().size(), 51u);
    logger->close();
    EXPECT_LT(steady_clock::now() - start, seconds(6));
  }
}

TEST(Logger, AdaptivePause) {
  using ns = std::chrono::nanoseconds;
  struct Case {
    long min, max;
    std::uint32_t crit;
    std::size_t waiting;
    long want;
  };
  const Case cases[] = {
      {100, 1100, 10, 0, 1100},  // never beyond the longest pause
      {100, 1100, 10, 1, 1100},  {100, 1100, 10, 2, 1000}, {100, 1100, 10, 6, 600},
      {100, 1100, 10, 11, 100},  {100, 1100, 10, 5000, 100},
      {1, 2, 3, 2, 1},  // 1 + 1 * 2 / 3, truncated
      {1, 4'294'967'295, 1000, 501, 2'147'483'648},
  };
  for (const Case& c : cases)
    EXPECT_EQ(logging::adaptivePause(ns(c.min), ns(c.max), c.crit, c.waiting), ns(c.want))
        << c.min << " " << c.max << " " << c.crit << " " << c.waiting;
}

TEST(Logger, ClosedLoggerReportsAndDrops) {
  for (LoggerKind kind : {LoggerKind::Sync, LoggerKind::AsyncLoop}) {
    auto w = std::make_shared<CaptureWriter>();
    auto logger = newLogger(kind, w);
    logger->log(LogLevel::Info, std::source_location::current(), {"before"});
    logger->close();
    EXPECT_TRUE(logger->closed());
    EXPECT_TRUE(w->closed());
    FdCapture err(STDERR_FILENO);
    logger->log(LogLevel::Error, std::source_location::current(), {"after:", 5});
    EXPECT_EQ(err.finish(),
              "logging internal error: the log queue is closed, cannot process the entry: "
              "level 4, message \"after:5\"\n");
    EXPECT_EQ(w->lines(), std::vector<std::string>{"before"});
  }
}

TEST(Logger, FailingWriterIsReportedAndOthersStillWrite) {
  struct Failing : logging::Writer {
    std::optional<logging::Error> write(std::string_view) override {
      return logging::Error("disk on fire");
    }
  };
  auto w = std::make_shared<CaptureWriter>();
  auto made = logging::makeLogger(LoggerKind::Sync, LevelSet::all(),
                                  {std::make_shared<Failing>(), w}, "%Msg");
  ASSERT_TRUE(made.has_value());
  FdCapture err(STDERR_FILENO);
  (*made)->log(LogLevel::Info, std::source_location::current(), {"x"});
  EXPECT_EQ(err.finish(), "logging internal error: disk on fire\n");
  EXPECT_EQ(w->lines(), std::vector<std::string>{"x"});
}

TEST(Logger, BadFormatIsAnError) {
  auto made = logging::makeLogger(LoggerKind::Sync, LevelSet::all(), {}, "%Nope");
  ASSERT_FALSE(made.has_value());
  EXPECT_FALSE(made.error().text.empty());
}

TEST_F(FacadeTest, EntriesOfEachThreadKeepTheirOrder) {
  auto w = std::make_shared<CaptureWriter>();
  ASSERT_FALSE(logging::installLogger(newLogger(LoggerKind::AsyncLoop, w)).has_value());
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) logInfo("t", t, " ", i);  // "t<t> <i>"
    });
  }
  for (auto& th : threads) th.join();
  logging::flushLog();
  const auto lines = w->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
  }
}

TEST_F(FacadeTest, InstallNullIsAnErrorAndKeepsTheCurrentLogger) {
  const auto before = logging::currentLogger();
  const auto err = logging::installLogger(nullptr);
  ASSERT_TRUE(err.has_value());
  EXPECT_FALSE(err->text.empty());
  EXPECT_EQ(logging::currentLogger(), before);
}

TEST_F(FacadeTest, InstallFlushesTheDefaultAndClosesOthers) {
  FdCapture out(STDOUT_FILENO);
  logInfo("queued on the default");
  auto first = std::make_shared<CaptureWriter>();
  auto firstLogger = newLogger(LoggerKind::AsyncLoop, first);
  ASSERT_FALSE(logging::installLogger(firstLogger).has_value());
  EXPECT_NE(out.finish().find(" [Info] queued on the default\n"), std::string::npos);
  EXPECT_FALSE(logging::defaultLogger()->closed());

  logInfo("to the first");
  auto second = std::make_shared<CaptureWriter>();
  ASSERT_FALSE(logging::installLogger(newLogger(LoggerKind::Sync, second)).has_value());
  EXPECT_TRUE(firstLogger->closed());
  EXPECT_TRUE(first->closed());
  EXPECT_EQ(first->lines(), std::vector<std::string>{"to the first"});
  logInfo("to the second");
  EXPECT_EQ(second->lines(), std::vector<std::string>{"to the second"});
}

TEST_F(FacadeTest, LogErrorfReturnsItsTextWhetherOrNotErrorPasses) {
  for (LevelSet levels : {LevelSet{LogLevel::Info}, LevelSet::all()}) {
    auto w = std::make_shared<CaptureWriter>();
    ASSERT_FALSE(logging::installLogger(newLogger(LoggerKind::Sync, w, levels)).has_value());
    EXPECT_EQ(logging::detail::levelMayPass(LogLevel::Error), levels.contains(LogLevel::Error));
    const logging::Error e = logErrorf("%s读取配置失败:%s为空", "config/config.json", "serverPort");
    const logging::Error e2 = logError("runtime error:", logging::Error("boom"));
    EXPECT_EQ(e.text, "config/config.json读取配置失败:serverPort为空");
    EXPECT_EQ(e2.text, "runtime error:boom");
    if (levels.contains(LogLevel::Error)) {
      EXPECT_EQ(w->lines(), (std::vector<std::string>{e.text, e2.text}));
    } else {
      EXPECT_TRUE(w->lines().empty());
    }
  }
}

TEST_F(FacadeTest, DefaultLoggerLineShape) {
  FdCapture out(STDOUT_FILENO);
  logInfo("start!");
  logging::flushLog();
  EXPECT_TRUE(defaultLines(out.finish(), {" [Info] start!\n"}));

  FdCapture out2(STDOUT_FILENO);
  logError();
  logging::flushLog();
  EXPECT_TRUE(defaultLines(out2.finish(), {" [Error] \n"}));
}

TEST_F(FacadeTest, ConfigLogWithoutAConfigurationKeepsTheDefault) {
  FdCapture out(STDOUT_FILENO);
  FdCapture err(STDERR_FILENO);
  logging::configLog();
  logInfo("start!");
  logging::flushLog();
  EXPECT_TRUE(defaultLines(out.finish(), {" [Trace] log trace level\n", " [Info] start!\n"}));
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(logging::currentLogger(), logging::defaultLogger());
}

TEST(LoadLoggerFromFile, FailsWithAnError) {
  const auto loaded = logging::loadLoggerFromFile("config/logconfig.xml");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_FALSE(loaded.error().text.empty());
}

}  // namespace
