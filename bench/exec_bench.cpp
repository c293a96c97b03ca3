// ExecCommand against a bare posix_spawn + waitpid of the same command line
// through /bin/bash, in one run. The bare form discards the output (standard
// output and error go to /dev/null); ExecCommand also collects it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "service/core/exec_command.h"

extern char** environ;

namespace {

const char* const kLines[] = {"true", "echo corvelle-reader 1.0.0", "head -c 1000000 /dev/zero"};

void BM_ExecCommand(benchmark::State& state) {
  const std::string line = kLines[state.range(0)];
  for (auto _ : state) {
    auto out = service::ExecCommand(line);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(line);
}

void BM_BareSpawn(benchmark::State& state) {
  std::string line = kLines[state.range(0)];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  char arg0[] = "/bin/bash";
  char arg1[] = "-c";
  char* argv[] = {arg0, arg1, line.data(), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, "/bin/bash", &fa, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    int st;
    waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
  state.SetLabel(line);
}

}  // namespace

BENCHMARK(BM_ExecCommand)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BareSpawn)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_MAIN();
