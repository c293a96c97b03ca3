// The readiness check run once at start-up, before the service entry.
// Check warns (Error line) when the reader's udev rule file is missing, then
// makes sure "./reader/a.out" exists, building it with compile() when not.
// compile() runs the three build steps through ExecCommand from the working
// directory, logs each step's output at Info whatever the step's outcome, and
// judges by the final existence of the tool alone.
//
// Under a service manager (NOTIFY_SOCKET or INVOCATION_ID set) the build is
// tried only where it can work: with make and gcc on PATH and the working
// directory and reader/ writable. Otherwise Check logs once, at Error, which
// of these the unit does not give, and returns false without running a step.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace service {

inline constexpr std::string_view kUdevRuleFile = "/etc/udev/rules.d/99_corvelleReader.rules";
inline constexpr std::string_view kReaderTool = "./reader/a.out";
inline constexpr std::string_view kBuildStep1 = "tar -xjvf libusb-1.0.22.tar.bz2";
inline constexpr std::string_view kBuildStep2 =
    "cd libusb-1.0.22 && ./configure   --prefix=`pwd`/install  --disable-udev  && make install && cp "
    "install/lib/libusb-1.0.a ../reader";
inline constexpr std::string_view kBuildStep3 = "cd reader && make clean && make TARGET=x64 ";

// True when the path's status can be queried, following symbolic links
// (a directory counts); false for any failure.
bool Exists(std::string_view path);

// Under a service manager: what keeps the self-build from working here
// ("no make, reader/: Read-only file system"); nothing when it can run, or
// when not under a service manager.
std::optional<std::string> buildBlockedUnderUnit();

bool Check();
bool compile();

}  // namespace service
