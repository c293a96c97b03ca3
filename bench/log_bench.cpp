// Log call throughput and caller latency: the facade with the default logger
// (asynchronous loop, console writer) against an asynchronous spdlog logger
// (one worker, queue of 10000, blocking when full, a file sink), both writing
// equivalent lines to /dev/null, measured side by side in one run.
//
// A third row, "sync", sends the same calls through a synchronous logger.
//
// Usage: log_bench [calls-per-thread [facade|spdlog]]
// The table goes to the standard output that the program was given.
#include <fcntl.h>
#include <unistd.h>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "logging/writers/console_writer.h"
#include "logging/format/line_format.h"
#include "logging/log.h"
#include "logging/core/logger.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
  double callsPerSec;    // calls / time until the last caller returned
  double writtenPerSec;  // calls / time until every line was written
  double p50Ns;
  double p99Ns;
};

// Runs `call(i)` calls-per-thread times on each of `threads` threads, timing
// every call; `drain` waits until everything is written.
Result run(int threads, int perThread, const std::function<void(int)>& call,
           const std::function<void()>& drain) {
  std::vector<std::vector<std::uint32_t>> lat(threads);
  for (auto& v : lat) v.reserve(perThread);
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      auto& mine = lat[t];
      for (int i = 0; i < perThread; ++i) {
        const auto a = Clock::now();
        call(i);
        const auto b = Clock::now();
        mine.push_back(static_cast<std::uint32_t>(
            std::min<long long>(std::chrono::nanoseconds(b - a).count(), UINT32_MAX)));
      }
    });
  }
  for (auto& th : pool) th.join();
  const auto callersDone = Clock::now();
  drain();
  const auto written = Clock::now();

  std::vector<std::uint32_t> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  auto pct = [&](double p) {
    auto it = all.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), it, all.end());
    return static_cast<double>(*it);
  };
  const double total = static_cast<double>(threads) * perThread;
  auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  return Result{total / secs(callersDone - start), total / secs(written - start), pct(0.50),
                pct(0.99)};
}

Result runFacade(int threads, int perThread) {
  return run(
      threads, perThread, [](int i) { logInfo("request served for client:", i); },
      [] { logging::flushLog(); });
}

// The same calls through a synchronous logger with the same writer: the cost
// of composing and writing a line without the queue.
Result runFacadeSync(int threads, int perThread) {
  auto sync = logging::makeLogger(logging::LoggerKind::Sync, logging::LevelSet::all(),
                                  {std::make_shared<logging::ConsoleWriter>()},
                                  logging::kDefaultFormat);
  (void)logging::installLogger(*sync);
  Result r = runFacade(threads, perThread);
  (void)logging::installLogger(logging::defaultLogger());
  return r;
}

Result runSpdlog(int threads, int perThread) {
  spdlog::init_thread_pool(10000, 1);
  auto logger = spdlog::basic_logger_mt<spdlog::async_factory>("bench", "/dev/null");
  logger->set_pattern("%E%F [%l] %v");  // seconds and nanoseconds: the nanosecond count
  Result r = run(
      threads, perThread, [&logger](int i) { logger->info("request served for client:{}", i); },
      [&logger] {
        logger.reset();
        spdlog::shutdown();  // the thread pool writes out its queue before it ends
      });
  return r;
}

// The rate of bare write(2) calls of one such line to /dev/null: the bound of a
// writer that makes one system call per line.
double bareWritesPerSec(int n) {
  const std::string line = "1700000000123456789 [Info] request served for client:123456\n";
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) break;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

Result median(std::vector<Result> rs) {
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (auto& r : rs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return Result{mid(&Result::callsPerSec), mid(&Result::writtenPerSec), mid(&Result::p50Ns),
                mid(&Result::p99Ns)};
}

}  // namespace

int main(int argc, char** argv) {
  const int perThread = argc > 1 ? std::atoi(argv[1]) : 200000;
  const std::string only = argc > 2 ? argv[2] : "";
  const int reportFd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  FILE* report = ::fdopen(reportFd, "w");
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devNull, STDOUT_FILENO);  // where the default logger writes

  std::fprintf(report, "%-8s %7s %14s %14s %9s %9s\n", "logger", "threads", "calls/s",
               "written/s", "p50 ns", "p99 ns");
  for (int threads : {1, 4}) {
    std::vector<Result> ours, theirs, sync;
    for (int round = 0; round < 3; ++round) {  // alternate, keep the median
      if (only != "spdlog") ours.push_back(runFacade(threads, perThread));
      if (only != "facade") theirs.push_back(runSpdlog(threads, perThread));
      if (only.empty()) sync.push_back(runFacadeSync(threads, perThread));
    }
    for (auto [name, rs] : {std::pair{"facade", &ours}, std::pair{"spdlog", &theirs},
                            std::pair{"sync", &sync}}) {
      if (rs->empty()) continue;
      const Result r = median(*rs);
      std::fprintf(report, "%-8s %7d %14.0f %14.0f %9.0f %9.0f\n", name, threads, r.callsPerSec,
                   r.writtenPerSec, r.p50Ns, r.p99Ns);
    }
  }
  std::fprintf(report, "bare write(2) of one line to /dev/null: %.0f lines/s\n",
               bareWritesPerSec(perThread));
  std::fclose(report);
  return 0;
}
