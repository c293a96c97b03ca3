#include "logging/core/output.h"

#include "logging/base/internal_error.h"

namespace logging {

void Output::addWriter(LineFormat format, std::shared_ptr<Writer> writer) {
  writers_.push_back(FormattedWriter{std::move(format), std::move(writer)});
}

void Output::addGroup(std::unique_ptr<Output> group) { groups_.push_back(std::move(group)); }

void Output::write(const LineRecord& record, std::string& scratch) {
  if (levels_ && !levels_->contains(record.level())) return;
  for (FormattedWriter& w : writers_) {
    scratch.clear();
    w.format.render(scratch, record);
    if (auto err = w.writer->writeLine(record.level(), scratch)) reportInternalError(err->text);
  }
  for (auto& g : groups_) g->write(record, scratch);
}

std::optional<Error> Output::flush() {
  std::optional<Error> first;
  for (auto& g : groups_) {
    if (auto err = g->flush(); err && !first) first = std::move(err);
  }
  for (FormattedWriter& w : writers_) {
    if (auto err = w.writer->flush(); err && !first) first = std::move(err);
  }
  return first;
}

std::optional<Error> Output::close() {
  for (auto& g : groups_) {
    if (auto err = g->close()) return err;
  }
  for (FormattedWriter& w : writers_) {
    if (auto err = w.writer->flush()) reportInternalError(err->text);
    if (auto err = w.writer->close()) return err;
  }
  return std::nullopt;
}

}  // namespace logging
