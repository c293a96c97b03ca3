// LineFormat: a line format compiled once into a list of pieces (literal text
// and verbs) and rendered for every line. The language: "%%" is a percent sign;
// "%" is followed by a run of letters whose longest prefix naming a verb is the
// verb (Level Lev LEVEL LEV l Msg FullPath File RelFile Func FuncShort Line Time
// UTCTime Ns UTCNs r n t, or else Date UTCDate EscM), the rest of the run being
// literal text. Date, UTCDate and EscM take a parameter in parentheses right
// after the whole run; a Date or UTCDate parameter is a date layout (see
// date_layout.h), an empty one meaning the verb's default form (YYYY-MM-DD). A format
// that cannot be compiled is an Error.
//
// LineRecord: what a line is rendered from; it derives each caller text once,
// however many writers print it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/base/caller_context.h"
#include "logging/format/date_layout.h"
#include "logging/base/error.h"
#include "logging/base/log_level.h"

namespace logging {

inline constexpr std::string_view kDefaultFormat = "%Ns [%Level] %Msg%n";

class LineRecord {
 public:
  LineRecord(LogLevel level, std::string_view message, const CallerContext& context)
      : level_(level), message_(message), context_(context) {}

  LogLevel level() const { return level_; }
  std::string_view message() const { return message_; }
  const CallerContext& context() const { return context_; }
  const std::string& function() const { return context_.function(); }

 private:
  LogLevel level_;
  std::string_view message_;
  const CallerContext& context_;
};

class LineFormat {
 public:
  static std::expected<LineFormat, Error> compile(std::string_view text);

  // Appends the line for `record` to `out`.
  void render(std::string& out, const LineRecord& record) const;

 private:
  enum class Verb : std::uint8_t {
    Literal, Level, Lev, LevelUpper, LevUpper, LevShortest, Msg, FullPath, File, RelFile,
    Func, FuncShort, Line, Time, UTCTime, Ns, Date, UTCDate, DateLayout, UTCDateLayout,
  };
  struct Piece {
    Verb verb;
    std::string text;                                // the literal text of a Literal piece
    std::shared_ptr<const logging::DateLayout> layout;  // DateLayout, UTCDateLayout
  };
  friend struct VerbTable;

  void add(Verb verb, std::string_view literal = {});

  std::vector<Piece> pieces_;
};

}  // namespace logging
