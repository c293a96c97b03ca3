// ExecCommand: runs one command line through "/bin/bash" "-c" and returns
// everything it printed, standard output and standard error interleaved in
// the order written. The child reads /dev/null, inherits the environment and
// working directory, and gets default signal dispositions. The call returns
// once the shell has exited and every holder of the pipe has closed it.
//
// Result: the bytes (possibly none) when the shell exited with status 0;
// std::nullopt otherwise, after logging at Error "exit status N",
// "signal: <description>" or the reason the shell could not be started.
//
// With a stop token that can be stopped, the shell runs in a process group
// of its own, and a stop (the client of the request has gone) ends that
// group - the shell and the reader tool it started: SIGTERM, then SIGKILL
// when the group is still there 2 s later. The shell is always reaped. A run
// ended by a stop, or not started because the stop came first, gives
// std::nullopt without an Error line: the caller asked for it.
//
// StopAllCommands() (the process is stopping) stops every run with a stop
// token that can be stopped, as a stop of its own token would, and every such
// run started after it before it starts. WaitForCommands() waits until none
// of them is in progress (each ends within kStopGrace of the stop, reaped).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace service {

std::optional<std::string> ExecCommand(std::string_view strCommand);
std::optional<std::string> ExecCommand(std::string_view strCommand, std::stop_token stop);

void StopAllCommands();
// True when no run with a stop token is in progress any more, waiting at most `wait`.
bool WaitForCommands(std::chrono::milliseconds wait);

// How long a stopped run has after SIGTERM before SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

}  // namespace service
