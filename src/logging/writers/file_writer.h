// FileWriter: the `file` output of the log configuration. It appends each line
// to the file at its path with one write. The file is opened at the first line
// (append mode, created with permissions 0666 less the umask), after creating
// its missing parent directories (0767 less the umask).
//
// A failed open is reported (as the line's write error) once; every later line
// tries the open again, so that a fixed permission or a mounted disk takes
// effect without a restart. Lines that find the file still unopenable are
// dropped without a further report until an open succeeds; a later failure is
// then reported again. A write that fails after taking part of the line (a
// full disk) cuts the file back to where the line began, so every line in the
// file is whole. close() closes the file; the destructor too.
#pragma once

#include <string>

#include "logging/writers/writer.h"

namespace logging {

class FileWriter : public Writer {
 public:
  explicit FileWriter(std::string path) : path_(std::move(path)) {}
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  std::optional<Error> write(std::string_view line) override;
  std::optional<Error> close() override;

  const std::string& path() const { return path_; }

 private:
  std::optional<Error> open();

  std::string path_;
  int fd_ = -1;
  bool openFailureReported_ = false;
};

// Creates the directories of `dir` that are missing, each with `mode` (less the
// umask). Returns 0 or the errno of the first failure.
int makeDirectories(const std::string& dir, unsigned mode);

}  // namespace logging
