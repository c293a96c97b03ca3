// CallerContext: where and when a log call was made. Capturing it costs a clock
// read and a copy of the std::source_location; the texts that line formats print
// (paths, file name, qualified function name) are derived only when a line is
// written. A context without a source position (a default std::source_location)
// reports line -1 and kUnknownCallSite for its function, path and file items.
#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace logging {

inline constexpr std::string_view kUnknownCallSite = "unknown call site";

struct CallerContext {
  std::chrono::system_clock::time_point time;  // wall clock, nanosecond resolution
  std::source_location location;

  static CallerContext capture(const std::source_location& loc) {
    return CallerContext{std::chrono::system_clock::now(), loc};
  }

  bool known() const;
  // Nanoseconds since 1970-01-01 00:00:00 UTC.
  std::int64_t nanoseconds() const;
  // The path of the calling source file as the compiler gave it.
  std::string_view fullPath() const;
  // fullPath() without the working directory at start and its "/", when it begins with them.
  std::string_view shortPath() const;
  // The last component of fullPath().
  std::string_view fileName() const;
  // The calling function's qualified name, parts joined by "." (see
  // qualifiedFunctionName). Derived once per function and thread, then kept:
  // the reference stays valid for the life of the calling thread.
  const std::string& function() const;
  // The line of the calling statement; -1 when unknown.
  long line() const;
};

// Turns a compiler's function signature (std::source_location::function_name())
// into the qualified name with "." between its parts: return type, parameter
// lists, template arguments and qualifiers are dropped; a lambda is "lambda", an
// operator keeps its symbol. "void service::Start(const service::Config&)" gives
// "service.Start", "ns::f()::<lambda(int)>" gives "ns.f.lambda".
std::string qualifiedFunctionName(std::string_view signature);

// The process's working directory as found at start, followed by "/" (empty when
// it could not be read). Fixed by the first call, which the facade makes during
// static initialisation.
const std::string& startDirectory();

// The last component of a source path (the whole path when it has no "/").
std::string_view lastPathComponent(std::string_view path);

}  // namespace logging
