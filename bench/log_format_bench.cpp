// Line rendering and the file writer against spdlog, side by side in one run:
// - BM_Render*: one line with the "std:debug" format and with the default
//   format "%Ns [%Level] %Msg%n" (LineFormat::render with a new LineRecord, as
//   the logger does per line) against spdlog's pattern_formatter on the nearest
//   patterns ("[%l] %g:%!.%# %Y-%m-%d %H:%M:%S %v" and "%E%F [%l] %v"), each
//   with the current time per line;
// - BM_FileLines*: lines per second into a file: our FileWriter (render, then
//   one write(2) per line) against spdlog's basic_file_sink_mt (format, then
//   a buffered fwrite; and the same flushed after every line, which is what
//   one write per line gives).
#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <source_location>
#include <string>

#include "logging/writers/file_writer.h"
#include "logging/format/line_format.h"
#include "logging/config/log_config.h"

namespace benchsite {
// A call site with a qualified name, like the service's own.
struct Reader {
  static std::source_location where() { return std::source_location::current(); }
};
}  // namespace benchsite

namespace {

constexpr std::string_view kMessage = "config/config.json读取配置失败:ServerPort为空";

const std::source_location& site() {
  static const std::source_location s = benchsite::Reader::where();
  return s;
}

void renderOurs(benchmark::State& state, std::string_view format) {
  auto f = logging::LineFormat::compile(format);
  if (!f) {
    state.SkipWithError("format does not compile");
    return;
  }
  std::string out;
  for (auto _ : state) {
    const logging::CallerContext ctx = logging::CallerContext::capture(site());
    out.clear();
    f->render(out, logging::LineRecord(logging::LogLevel::Info, kMessage, ctx));
    benchmark::DoNotOptimize(out.data());
  }
}

void renderSpdlog(benchmark::State& state, const std::string& pattern) {
  spdlog::pattern_formatter f(pattern, spdlog::pattern_time_type::local, "\n");
  spdlog::memory_buf_t out;
  const spdlog::source_loc loc{site().file_name(), static_cast<int>(site().line()),
                               site().function_name()};
  for (auto _ : state) {
    const spdlog::details::log_msg msg(loc, "bench", spdlog::level::info,
                                       spdlog::string_view_t(kMessage.data(), kMessage.size()));
    out.clear();
    f.format(msg, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_RenderStdDebug_Ours(benchmark::State& s) { renderOurs(s, *logging::predefinedFormat("std:debug")); }
void BM_RenderStdDebug_Spdlog(benchmark::State& s) { renderSpdlog(s, "[%l] %g:%!.%# %Y-%m-%d %H:%M:%S %v"); }
void BM_RenderDefault_Ours(benchmark::State& s) { renderOurs(s, logging::kDefaultFormat); }
void BM_RenderDefault_Spdlog(benchmark::State& s) { renderSpdlog(s, "%E%F [%l] %v"); }

std::string scratchFile(const char* name) {
  const char* dir = std::getenv("BENCH_DIR");
  return (std::filesystem::path(dir ? dir : "/tmp") / (std::string(name) + std::to_string(::getpid())))
      .string();
}

void BM_FileLines_Ours(benchmark::State& state) {
  const std::string path = scratchFile("log_format_bench_ours");
  {
    auto f = *logging::LineFormat::compile(logging::kDefaultFormat);
    logging::FileWriter w(path);
    std::string line;
    for (auto _ : state) {
      const logging::CallerContext ctx = logging::CallerContext::capture(site());
      line.clear();
      f.render(line, logging::LineRecord(logging::LogLevel::Info, kMessage, ctx));
      if (w.write(line)) state.SkipWithError("write failed");
    }
    (void)w.close();
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}

void fileLinesSpdlog(benchmark::State& state, bool flushEachLine) {
  const std::string path = scratchFile("log_format_bench_spdlog");
  {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true);
    sink->set_pattern("%E%F [%l] %v");
    const spdlog::source_loc loc{site().file_name(), static_cast<int>(site().line()),
                                 site().function_name()};
    for (auto _ : state) {
      const spdlog::details::log_msg msg(loc, "bench", spdlog::level::info,
                                         spdlog::string_view_t(kMessage.data(), kMessage.size()));
      sink->log(msg);
      if (flushEachLine) sink->flush();
    }
    sink->flush();
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations());
}
void BM_FileLines_SpdlogBuffered(benchmark::State& s) { fileLinesSpdlog(s, false); }
void BM_FileLines_SpdlogFlushEachLine(benchmark::State& s) { fileLinesSpdlog(s, true); }

BENCHMARK(BM_RenderStdDebug_Ours);
BENCHMARK(BM_RenderStdDebug_Spdlog);
BENCHMARK(BM_RenderDefault_Ours);
BENCHMARK(BM_RenderDefault_Spdlog);
BENCHMARK(BM_FileLines_Ours);
BENCHMARK(BM_FileLines_SpdlogBuffered);
BENCHMARK(BM_FileLines_SpdlogFlushEachLine);

}  // namespace

BENCHMARK_MAIN();
