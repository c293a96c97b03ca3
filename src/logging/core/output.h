// Output: one group of a logger's output tree. It holds writers, each with its
// own line format, and nested groups, and may pass only a set of levels. A line
// goes first to the group's writers in the order they were added, then to its
// nested groups in order. A writer's failure is reported as an internal-error
// line and the line still goes to the others. Flushing flushes nested groups
// first, then the writers; closing flushes and closes nested groups, then the
// writers, and stops at the first close error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/base/error.h"
#include "logging/core/level_filter.h"
#include "logging/format/line_format.h"
#include "logging/writers/writer.h"

namespace logging {

class Output {
 public:
  // A group that passes every level, or only `levels`.
  explicit Output(std::optional<LevelSet> levels = std::nullopt) : levels_(levels) {}

  void addWriter(LineFormat format, std::shared_ptr<Writer> writer);
  void addGroup(std::unique_ptr<Output> group);

  // `scratch` is a buffer the caller keeps to spare an allocation per line.
  void write(const LineRecord& record, std::string& scratch);
  std::optional<Error> flush();
  std::optional<Error> close();

 private:
  struct FormattedWriter {
    LineFormat format;
    std::shared_ptr<Writer> writer;
  };
  std::optional<LevelSet> levels_;
  std::vector<FormattedWriter> writers_;
  std::vector<std::unique_ptr<Output>> groups_;
};

}  // namespace logging
