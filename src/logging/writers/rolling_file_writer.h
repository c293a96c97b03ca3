// RollingFileWriter: appends lines to a file that is rolled by size or by date.
//
// Before a line is written the writer checks whether a roll is due: for the
// kind Size when the current file holds at least maxSize bytes, for the kind
// Date when the current time rendered in the date layout differs from the text
// it remembered (the first check only remembers). Rolling closes the current
// file, lists the rolls beside it (regular files named "<name>.<tail>", or
// "<tail>.<name>" in prefix mode, whose tail is an integer, or a text the date
// layout reads back in local time), renames the file to the next roll name in
// the same directory (a date roll whose name exists already, because the date
// text repeated, is not overwritten: it takes the next free name "<roll>.1",
// "<roll>.2", ..., reported as an internal error) and, when more than maxRolls rolls exist, archives the
// oldest ones in excess (see log_archive.h) and removes those whose archive
// entry is complete (a roll that could not be archived stays for the next try). A roll that
// fails fails the line that was due to follow it; with no file open a roll
// fails with EINVAL, so a maxSize of 0 or less lets no line through. After any
// other failed roll the file is closed and its size forgotten: the next line
// opens it again and a later roll tries anew (a date writer takes the new date
// at once), so one failure costs one line, not every later one. A date writer
// whose roll is due while no file is open (after such a failure) takes the new
// date and opens the file, making its directory again if need be. A directory
// that cannot be listed fails the roll, rather than a rename over a roll that
// could not be seen.
//
// The next line opens the file again: its directory is created with mode 0767
// and the file with 0666 (both less the umask), in append mode. Each line is
// one write(2) call, nothing is buffered; the size that decides a roll is the
// file's real size before each line (others may append to it or empty it). A
// write that fails after taking part of the line (a full disk) cuts the file
// back to where that part began, never below the end the file had before the
// write, and only while the part is still the file's tail: other writers'
// lines are kept, and a file that shrank meanwhile is left as it is (a cut
// there would leave a hole) and opened again at the next line. write(), flush() and close() hold the
// writer's own mutex.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/format/date_layout.h"
#include "logging/writers/log_archive.h"
#include "logging/writers/writer.h"

namespace logging {

struct RollingFileOptions {
  enum class Kind : std::uint8_t { Size, Date };
  enum class NameMode : std::uint8_t { Postfix, Prefix };

  Kind kind = Kind::Size;
  std::string fileName;          // the log file's path; its directory holds the rolls
  std::int64_t maxSize = 0;      // Size: roll when the file holds this many bytes
  std::string datePattern;       // Date: the date layout of the tails
  std::int64_t maxRolls = 0;     // rolls to keep; 0 or less keeps all
  bool fullName = false;         // Date: the current file's name carries the date too
  NameMode nameMode = NameMode::Postfix;
  ArchiveOptions archive;        // what happens to rolls in excess before removal
  // The clock the date rules read; the real-time clock when empty (tests set it).
  std::function<std::timespec()> now;
};

class RollingFileWriter : public Writer {
 public:
  explicit RollingFileWriter(RollingFileOptions options);
  ~RollingFileWriter() override;

  std::optional<Error> write(std::string_view line) override;
  std::optional<Error> close() override;

  // The name a roll with `tail` gets in the writer's directory.
  std::string rollName(std::string_view tail) const;

 private:
  struct Roll {
    std::string name;
    std::int64_t number = 0;   // Size
    std::timespec time{};      // Date
  };

  std::timespec now() const;
  // current: a date writer's rendering of now, "" for a size writer.
  bool rollDue(const std::string& current);
  std::optional<Error> roll(const std::string& current);
  std::optional<Error> openFile();
  // A write took `written` bytes of a line and failed; the file had `before`
  // bytes before it (-1: unknown).
  void cutBack(off_t before, std::size_t written);
  std::expected<std::vector<Roll>, Error> listRolls() const;
  std::optional<std::string> tailOf(std::string_view fileName) const;
  void removeExcess(std::vector<Roll>& rolls);

  const RollingFileOptions opt_;
  const std::string dir_;   // "." when the file name has no directory
  const std::string name_;  // the file name's last component
  std::optional<DateLayout> layout_;

  std::mutex mu_;
  int fd_ = -1;
  std::string openName_;    // the name the current file was opened under
  std::int64_t size_ = 0;
  std::string dateText_;    // Date: the remembered rendering
};

}  // namespace logging
