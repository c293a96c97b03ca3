// Lines per second into the rolling file writer (1 MiB files, 5 rolls kept)
// without archives, with exploded zip archives, with one shared zip archive
// and with one shared tar.gz archive; into a buffered writer (64 KiB) in front of the same rolling file;
// and into spdlog's rotating file sink with the same sizes (1 MiB, 5 files),
// in one run, each row in a fresh directory. The archiving cost is the time
// the zip rows spend beyond the plain row, per archived roll.
//
// Usage: logwriters_bench [lines [directory]]   (defaults: 2000000, /tmp)
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "logging/writers/buffered_writer.h"
#include "logging/writers/rolling_file_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
// 1 << 20 = 1048576 bytes, the size at which both the rolling writer and the spdlog sink roll.
constexpr std::int64_t kMaxSize = 1 << 20;
constexpr int kRolls = 5;

// A 100-byte line as the default format prints it.
std::string lineFor(int i) {
  // For i = 0 this prefix is 55 characters; resize pads it with 44 dots to 99, and the newline
  // makes 100 bytes. Every i used here (0 to 999) gives a prefix shorter than 99.
  std::string s = "1765938000123456789 [Info] request served for client:" + std::to_string(i) + " ";
  s.resize(99, '.');
  return s + "\n";
}

// Removes the directory first, so files left by an earlier run do not change this row's rolls.
std::filesystem::path freshDir(const std::filesystem::path& base, const char* name) {
  auto d = base / (std::string("logwriters-bench-") + name);
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

logging::RollingFileOptions rolling(const std::filesystem::path& dir, logging::ArchiveOptions::Type type,
                                    bool exploded) {
  logging::RollingFileOptions o;
  o.fileName = (dir / "app.log").string();
  o.maxSize = kMaxSize;
  o.maxRolls = kRolls;
  o.archive.type = type;
  o.archive.exploded = exploded;
  // An exploded archive goes to the directory "old"; otherwise Zip gets "log.zip" and every other
  // type, None included, gets "log.tar.gz".
  o.archive.path = (dir / (exploded ? "old" : type == logging::ArchiveOptions::Type::Zip ? "log.zip" : "log.tar.gz")).string();
  return o;
}

// The 1000 lines are built before the clock starts, so string building is not timed; line i writes
// pre[i % 1000]. end() runs inside the timing, so the final flush or close counts.
double timeLines(int lines, const std::function<void(const std::string&)>& write, const std::function<void()>& end) {
  std::vector<std::string> pre;
  pre.reserve(1000);
  for (int i = 0; i < 1000; ++i) pre.push_back(lineFor(i));
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) write(pre[static_cast<std::size_t>(i % 1000)]);
  end();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 2000000;
  const std::filesystem::path base = argc > 2 ? argv[2] : "/tmp";
  const double bytes = 100.0 * lines;
  // With the default 2000000 lines: 200000000 bytes / 1048576 = 190.7, truncated to 190 rolls, of
  // which 190 - 5 = 185 are archived.
  const int rollsMade = static_cast<int>(bytes / kMaxSize);
  const int archived = std::max(0, rollsMade - kRolls);
  std::printf("%d lines of 100 bytes (%.0f MiB): about %d rolls, %d archived\n\n", lines, bytes / (1 << 20),
              rollsMade, archived);
  std::printf("%-44s %12s %10s\n", "writer", "lines/s", "seconds");

  // Returns the seconds, not the rate, so the ratios printed at the end are ratios of run times.
  auto row = [&](const char* name, double secs) {
    std::printf("%-44s %12.0f %10.3f\n", name, lines / secs, secs);
    std::fflush(stdout);
    return secs;
  };

  const auto spdlogDir = freshDir(base, "spdlog");
  double spd = 0;
  {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((spdlogDir / "app.log").string(),
                                                                       kMaxSize, kRolls);
    spdlog::logger logger("bench", sink);
    logger.set_pattern("%v", spdlog::pattern_time_type::local);
    spd = row("spdlog rotating_file_sink_mt (1 MiB, 5)", timeLines(
                                                              lines,
                                                              [&](const std::string& l) {
                                                                // Drops the trailing newline, since the "%v"
                                                                // pattern's formatter appends its own line end.
                                                                logger.info(std::string_view(l.data(), l.size() - 1));
                                                              },
                                                              [&] { logger.flush(); }));
  }

  // The same sink flushed after every line: the durability of one write per line,
  // which is what our writers give (a killed service loses no written line).
  double spdFlushed = 0;
  {
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (freshDir(base, "spdlogflushed") / "app.log").string(), kMaxSize, kRolls);
    spdlog::logger logger("bench", sink);
    logger.set_pattern("%v", spdlog::pattern_time_type::local);
    // Flushing at trace level and above flushes after every line this logger writes.
    logger.flush_on(spdlog::level::trace);
    spdFlushed = row("spdlog rotating, flushed each line", timeLines(
                                                             lines,
                                                             [&](const std::string& l) {
                                                               logger.info(std::string_view(l.data(), l.size() - 1));
                                                             },
                                                             [&] { logger.flush(); }));
  }

  double plain = 0;
  {
    logging::RollingFileWriter w(rolling(freshDir(base, "plain"), logging::ArchiveOptions::Type::None, false));
    plain = row("rollingfile size 1 MiB, maxrolls 5", timeLines(
                                                           lines, [&](const std::string& l) { w.write(l); },
                                                           [&] { w.close(); }));
  }
  double buffered = 0;
  {
    // The buffered writer owns the rolling writer it writes into, which is built with the same
    // options as the plain row.
    logging::BufferedWriter w(logging::BufferedOptions{64 * 1024, std::chrono::milliseconds(0)},
                              std::make_unique<logging::RollingFileWriter>(rolling(
                                  freshDir(base, "buffered"), logging::ArchiveOptions::Type::None, false)));
    buffered = row("buffered 64 KiB -> rollingfile (same)", timeLines(
                                                              lines, [&](const std::string& l) { w.write(l); },
                                                              [&] { w.close(); }));
  }
  double exploded = 0;
  {
    logging::RollingFileWriter w(rolling(freshDir(base, "exploded"), logging::ArchiveOptions::Type::Zip, true));
    exploded = row("rollingfile ... + zip, exploded", timeLines(
                                                         lines, [&](const std::string& l) { w.write(l); },
                                                         [&] { w.close(); }));
  }
  double shared = 0;
  {
    logging::RollingFileWriter w(rolling(freshDir(base, "shared"), logging::ArchiveOptions::Type::Zip, false));
    shared = row("rollingfile ... + zip, one archive", timeLines(
                                                          lines, [&](const std::string& l) { w.write(l); },
                                                          [&] { w.close(); }));
  }
  double sharedGz = 0;
  {
    logging::RollingFileWriter w(rolling(freshDir(base, "sharedgz"), logging::ArchiveOptions::Type::Gzip, false));
    sharedGz = row("rollingfile ... + gzip, one tar.gz archive", timeLines(
                                                                 lines, [&](const std::string& l) { w.write(l); },
                                                                 [&] { w.close(); }));
  }
  // Each ratio divides spdlog's seconds by ours, so a value above 1 means our writer finished
  // first; for example 3.0 s against 2.0 s prints 1.50.
  std::printf("\nrollingfile / spdlog: %.2f   rollingfile / spdlog flushed each line: %.2f   buffered / spdlog: %.2f\n",
              spd / plain, spdFlushed / plain, spd / buffered);
  // Skips the per-roll figures when nothing was archived, which avoids dividing by zero. At least
  // 6 MiB, or 62915 lines, is needed for one archived roll.
  if (archived > 0) {
    // The extra seconds over the plain row, divided by the archived rolls and scaled to
    // milliseconds.
    std::printf("archiving per roll of 1 MiB: exploded zip %.1f ms, one zip archive %.1f ms, one tar.gz archive "
                "%.1f ms\n",
                (exploded - plain) * 1000 / archived, (shared - plain) * 1000 / archived,
                (sharedGz - plain) * 1000 / archived);
  }
  // Removes each row's directory, the spdlog ones included.
  for (const char* n : {"spdlog", "spdlogflushed", "plain", "buffered", "exploded", "shared", "sharedgz"})
    std::filesystem::remove_all(base / (std::string("logwriters-bench-") + n));
  return 0;
}
