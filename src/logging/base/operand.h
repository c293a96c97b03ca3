// Operand: one item of a log call's operand list, kept as text plus its kind.
// Composition joins the operands' texts in order and puts one blank between two
// adjacent operands only when neither of them is a text string.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/base/error.h"

namespace logging {

class Operand {
 public:
  enum class Kind : std::uint8_t { Text, Error, Nil, Number };

  Operand(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}
  Operand(std::string s) : kind_(Kind::Text), text_(std::move(s)) {}
  Operand(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Operand(const Error& e) : kind_(Kind::Error), text_(e.text) {}
  Operand(const std::optional<Error>& e)
      : kind_(e ? Kind::Error : Kind::Nil), text_(e ? e->text : "<nil>") {}
  Operand(std::nullptr_t) : kind_(Kind::Nil), text_("<nil>") {}
  Operand(std::nullopt_t) : kind_(Kind::Nil), text_("<nil>") {}
  Operand(const std::exception& e) : kind_(Kind::Error), text_(e.what()) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Operand(T n) : kind_(Kind::Number), text_(std::to_string(n)) {}

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

// The message text of an operand list.
std::string composeMessage(const std::vector<Operand>& ops);

// printf-style formatting of the operands: %s and %v insert an operand's text,
// %d a number's text, %% a percent sign. Missing operands print "%!s(MISSING)",
// surplus ones are appended as "%!(EXTRA text)".
std::string formatMessage(std::string_view format, const std::vector<Operand>& ops);
// The same two, appended to `out` (the writing thread reuses one buffer).
void appendComposedMessage(std::string& out, const std::vector<Operand>& ops);
void appendFormattedMessage(std::string& out, std::string_view format,
                            const std::vector<Operand>& ops);

}  // namespace logging
