// ExecCommand: runs one command line through "/bin/bash" "-c" and returns
// everything it printed, standard output and standard error interleaved in
// the order written. The child reads /dev/null, inherits the environment and
// working directory, and gets default signal dispositions. The call returns
// once the shell has exited and every holder of the pipe has closed it.
//
// Result: the bytes (possibly none) when the shell exited with status 0;
// std::nullopt otherwise, after logging at Error "exit status N",
// "signal: <description>" or the reason the shell could not be started.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace service {

std::optional<std::string> ExecCommand(std::string_view strCommand);

}  // namespace service
