#include "main/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "logging/log.h"

namespace app {

namespace {

int signalPipe[2] = {-1, -1};
std::atomic<bool> stopFlag{false};

std::mutex loopMu;
std::condition_variable loopCv;
bool loopEnded = false;

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(signalPipe[1], &b, 1);
  errno = saved;
}

}  // namespace

bool stopping() { return stopFlag.load(); }

void supervisionEnded() {
  {
    std::lock_guard lock(loopMu);
    loopEnded = true;
  }
  loopCv.notify_all();
  for (;;) ::pause();
}

void runStop(const StopPlan& plan, int signal) {
  stopFlag.store(true);
  const char* name = ::strsignal(signal);
  logInfo(std::string("stop signal: ") + (name ? name : std::to_string(signal)));
  if (plan.stopServing) plan.stopServing();
  if (plan.endCommands) plan.endCommands();
  if (plan.waitCommands && !plan.waitCommands(kCommandWait))
    logError("reader tool still running at stop");
  {
    std::unique_lock lock(loopMu);
    (void)loopCv.wait_for(lock, kLoopWait, [] { return loopEnded; });
  }
  if (plan.flushLog) plan.flushLog(kFlushBudget);
  if (plan.exit) plan.exit();
}

void watchStopSignals(StopPlan plan) {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
    logError(std::string("stop signals: pipe: ") + std::strerror(errno));
    return;
  }
  (void)::fcntl(signalPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  std::thread([plan = std::move(plan)] {
    unsigned char sig = 0;
    for (;;) {
      const ssize_t n = ::read(signalPipe[0], &sig, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      // The pipe failed: back to the signals' default end.
      for (int s : {SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
      return;
    }
    runStop(plan, sig);
  }).detach();
}

}  // namespace app
