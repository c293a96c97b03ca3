// The buffered writer in front of a recording child: the size rules, the
// periodic flusher, and the logger's flush and close reaching the child.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "../logging/test_support.h"
#include "logging/writers/buffered_writer.h"
#include "logging/config/log_config.h"
#include "logging/core/logger.h"

using logging::BufferedOptions;
using logging::BufferedWriter;
using logging_test::CaptureWriter;
using namespace std::chrono_literals;

namespace {

// Forwards to a shared CaptureWriter, so the test can look at it after the
// buffered writer took ownership.
class Forward : public logging::Writer {
 public:
  explicit Forward(std::shared_ptr<CaptureWriter> to) : to_(std::move(to)) {}
  std::optional<logging::Error> write(std::string_view l) override { return to_->write(l); }
  std::optional<logging::Error> flush() override { return to_->flush(); }
  std::optional<logging::Error> close() override { return to_->close(); }

 private:
  std::shared_ptr<CaptureWriter> to_;
};

struct Step {
  std::string line;                  // written to the buffered writer
  std::vector<std::string> childGot;  // every write the child has seen after it
};

TEST(Buffered, SizeRules) {
  struct Case {
    const char* name;
    std::size_t size;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a line longer than the buffer goes through at once", 10,
       {{"twenty bytes line..\n", {"twenty bytes line..\n"}}}},
      {"lines that fit are kept", 20, {{"1234567\n", {}}, {"abcdefg\n", {}}}},
      {"a line that does not fit flushes first", 20,
       {{"1234567\n", {}}, {"abcdefg\n", {}}, {"ABCDEFG\n", {"1234567\nabcdefg\n"}}}},
      {"exactly full is kept", 16, {{"1234567\n", {}}, {"abcdefg\n", {}}}},
      {"a long line flushes the buffer before it", 10,
       {{"abc\n", {}}, {"a line of 18 bytes\n", {"abc\n", "a line of 18 bytes\n"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = std::make_shared<CaptureWriter>();
    BufferedWriter w(BufferedOptions{c.size, 0ms}, std::make_unique<Forward>(child));
    for (const auto& s : c.steps) {
      EXPECT_FALSE(w.write(s.line));
      EXPECT_EQ(child->lines(), s.childGot) << s.line;
    }
  }
}

TEST(Buffered, PeriodicFlushWritesTheBufferInOneWrite) {
  auto child = std::make_shared<CaptureWriter>();
  BufferedWriter w(BufferedOptions{1000, 30ms}, std::make_unique<Forward>(child));
  ASSERT_FALSE(w.write("a\n"));
  ASSERT_FALSE(w.write("b\n"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (child->lines().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(child->lines(), std::vector<std::string>{"a\nb\n"});
  EXPECT_EQ(child->flushes(), 0);  // the periodic flush writes, it does not flush the child
  EXPECT_FALSE(w.close());
  EXPECT_TRUE(child->closed());
}

// Periods the clock cannot wait for (the loader refuses them; built directly,
// the writer shortens them): the flusher waits instead of spinning, and the
// writer's own flush and close work at once.
TEST(Buffered, HugePeriodsWaitInsteadOfSpinning) {
  for (const auto period : {std::chrono::milliseconds(9'300'000'000'000), std::chrono::milliseconds(9'223'372'036'854'775),
                            std::chrono::milliseconds::max()}) {
    SCOPED_TRACE(period.count());
    auto child = std::make_shared<CaptureWriter>();
    BufferedWriter w(BufferedOptions{1000, period}, std::make_unique<Forward>(child));
    ASSERT_FALSE(w.write("a\n"));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(child->lines().empty());  // no flush before its period
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(w.flush());
    EXPECT_FALSE(w.close());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(child->lines(), std::vector<std::string>{"a\n"});
  }
}

// Through a logger: its flush (what flushLog does) and its close reach the
// buffer and the child; nothing is written before.
TEST(Buffered, LoggerFlushAndCloseReachTheChild) {
  auto child = std::make_shared<CaptureWriter>();
  auto buffered = std::make_shared<BufferedWriter>(BufferedOptions{4096, 0ms}, std::make_unique<Forward>(child));
  auto logger = logging::makeLogger(logging::LoggerKind::AsyncLoop, logging::LevelSet::all(), {buffered}, "%Msg%n");
  ASSERT_TRUE(logger);
  (*logger)->log(logging::LogLevel::Info, std::source_location::current(), {"first"});
  (*logger)->log(logging::LogLevel::Info, std::source_location::current(), {"second"});
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(child->lines().empty());
  (*logger)->flush();
  EXPECT_EQ(child->lines(), std::vector<std::string>{"first\nsecond\n"});
  EXPECT_GE(child->flushes(), 1);
  (*logger)->log(logging::LogLevel::Info, std::source_location::current(), {"third"});
  (*logger)->close();
  EXPECT_EQ(child->lines(), (std::vector<std::string>{"first\nsecond\n", "third\n"}));
  EXPECT_TRUE(child->closed());
}

}  // namespace

namespace {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// In a death test's child: loads `doc` with 96 MiB of address space to spare;
// exits 0 when loading failed (its error on standard error), 3 when it loaded.
[[noreturn]] void loadWithLittleAddressSpace(const std::string& doc) {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t spare = rlim_t{96} << 20;
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  const rlimit limit{now + spare, now + spare};
  ::setrlimit(RLIMIT_AS, &limit);
  auto logger = logging::loadLoggerFromText(doc);
  if (logger) std::_Exit(3);
  std::fprintf(stderr, "%s\n", logger.error().text.c_str());
  std::_Exit(0);
}
#endif

// 400 buffered writers with a flush period need 400 threads. When the process
// cannot have them (here: too little address space for their stacks), loading
// fails like any invalid configuration instead of ending the process.
TEST(BufferedLoad, RunningOutOfThreadsIsALoadFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory does not live with an address-space limit";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string doc = "<logconfig><outputs>";
  for (int i = 0; i < 400; ++i) doc += "<buffered size=\"64\" flushperiod=\"1000\"><console/></buffered>";
  doc += "</outputs></logconfig>";
  EXPECT_EXIT(loadWithLittleAddressSpace(doc),
      ::testing::ExitedWithCode(0), "logconfig: loading failed");
#endif
}

}  // namespace
