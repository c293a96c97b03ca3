// Error: the failure value that crosses module lines. It carries only its text;
// an absent failure is an empty std::optional<Error>. Nothing here throws.
#pragma once

#include <string>
#include <utility>

namespace logging {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  const std::string& message() const { return text; }
  bool operator==(const Error&) const = default;
};

}  // namespace logging
