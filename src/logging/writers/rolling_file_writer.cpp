#include "logging/writers/rolling_file_writer.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "logging/base/internal_error.h"
#include "logging/writers/log_files.h"

namespace logging {

namespace {

Error systemError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

RollingFileWriter::RollingFileWriter(RollingFileOptions options)
    : opt_(std::move(options)), dir_(parentDir(opt_.fileName)), name_(baseName(opt_.fileName)) {
  if (opt_.kind == RollingFileOptions::Kind::Date) layout_.emplace(opt_.datePattern);
}

RollingFileWriter::~RollingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RollingFileWriter::rollName(std::string_view tail) const {
  if (opt_.nameMode == RollingFileOptions::NameMode::Prefix)
    return std::string(tail) + "." + name_;
  return name_ + "." + std::string(tail);
}

std::timespec RollingFileWriter::now() const {
  if (opt_.now) return opt_.now();
  std::timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

bool RollingFileWriter::rollDue(const std::string& current) {
  if (opt_.kind == RollingFileOptions::Kind::Size) return size_ >= opt_.maxSize;
  if (dateText_.empty()) {
    dateText_ = current;
    return false;
  }
  return current != dateText_;
}

std::optional<Error> RollingFileWriter::write(std::string_view line) {
  std::lock_guard lock(mu_);
  const std::string current =
      opt_.kind == RollingFileOptions::Kind::Date ? layout_->render(now(), false) : std::string();
  if (rollDue(current)) {
    if (fd_ < 0 && opt_.kind == RollingFileOptions::Kind::Date) {
      // Nothing open to roll (an earlier roll failed): take the new date and
      // open the file below, its directory made again if it went away.
      dateText_ = current;
    } else if (auto err = roll(current)) {
      return err;
    }
  }
  if (fd_ < 0) {
    if (auto err = openFile()) return err;
  }
  // The file's real end: another process may append to it (an admin's echo,
  // a second output on the same path) or empty it (": > app.log"). The size
  // that decides the next roll follows it.
  struct stat st {};
  off_t before = -1;
  if (::fstat(fd_, &st) == 0) {
    before = st.st_size;
    size_ = st.st_size;
  }
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (written > 0) cutBack(before, written);
      return systemError("write", joinPath(dir_, openName_), err);
    }
    size_ += n;
    written += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

void RollingFileWriter::cutBack(off_t before, std::size_t written) {
  // The file is appended to: the offset is the end of our fragment, which
  // began `written` bytes earlier, and never before the end seen before the
  // write. A cut happens only when our fragment is still the file's tail;
  // when the file shrank under us (emptied meanwhile), cutting would stretch
  // it with a hole instead: the file is left as it is, closed, and the next
  // line opens it again at its end.
  const off_t end = ::lseek(fd_, 0, SEEK_CUR);
  struct stat st {};
  const bool known = end >= 0 && ::fstat(fd_, &st) == 0;
  const off_t start = known ? std::max<off_t>(end - static_cast<off_t>(written), before) : -1;
  if (known && start >= 0 && st.st_size == end && start <= end && ::ftruncate(fd_, start) == 0) {
    size_ = start;
    return;
  }
  ::close(std::exchange(fd_, -1));
  size_ = 0;
}

std::optional<Error> RollingFileWriter::openFile() {
  if (auto err = makeDirectoriesFor(dir_, 0767)) return err;
  // A date writer has taken the date at the check before (rollDue).
  openName_ = opt_.kind == RollingFileOptions::Kind::Date && opt_.fullName ? rollName(dateText_) : name_;
  const std::string path = joinPath(dir_, openName_);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return systemError("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return systemError("stat", path, e);
  }
  fd_ = fd;
  size_ = st.st_size;
  return std::nullopt;
}

std::optional<std::string> RollingFileWriter::tailOf(std::string_view fileName) const {
  std::string_view tail;
  if (opt_.nameMode == RollingFileOptions::NameMode::Prefix) {
    if (fileName.size() <= name_.size() + 1 || !fileName.ends_with(name_)) return std::nullopt;
    if (fileName[fileName.size() - name_.size() - 1] != '.') return std::nullopt;
    tail = fileName.substr(0, fileName.size() - name_.size() - 1);
  } else {
    if (fileName.size() <= name_.size() + 1 || !fileName.starts_with(name_)) return std::nullopt;
    if (fileName[name_.size()] != '.') return std::nullopt;
    tail = fileName.substr(name_.size() + 1);
  }
  return std::string(tail);
}

std::expected<std::vector<RollingFileWriter::Roll>, Error> RollingFileWriter::listRolls() const {
  std::vector<Roll> rolls;
  DIR* d = ::opendir(dir_.c_str());
  // Without the list the next name could be a roll's that exists: no rename then.
  if (d == nullptr) return std::unexpected(systemError("cannot list", dir_, errno));
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string_view fileName = e->d_name;
    auto tail = tailOf(fileName);
    if (!tail) continue;
    Roll r{std::string(fileName)};
    if (opt_.kind == RollingFileOptions::Kind::Size) {
      if (!std::all_of(tail->begin(), tail->end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      const auto [p, ec] = std::from_chars(tail->data(), tail->data() + tail->size(), r.number);
      if (ec != std::errc() || p != tail->data() + tail->size()) continue;
    } else {
      auto t = layout_->parse(*tail);
      if (!t) continue;
      r.time = *t;
    }
    // Only regular files are rolls; a symbolic link is never one.
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    rolls.push_back(std::move(r));
  }
  ::closedir(d);
  std::sort(rolls.begin(), rolls.end(), [&](const Roll& a, const Roll& b) {
    if (opt_.kind == RollingFileOptions::Kind::Size) {
      if (a.number != b.number) return a.number < b.number;
    } else if (a.time.tv_sec != b.time.tv_sec || a.time.tv_nsec != b.time.tv_nsec) {
      return a.time.tv_sec < b.time.tv_sec ||
             (a.time.tv_sec == b.time.tv_sec && a.time.tv_nsec < b.time.tv_nsec);
    }
    return a.name < b.name;
  });
  return rolls;
}

std::optional<Error> RollingFileWriter::roll(const std::string& current) {
  const bool date = opt_.kind == RollingFileOptions::Kind::Date;
  // A date writer takes the new date whatever happens next, so that one
  // failure does not fail every later line; the roll is named after the old one.
  const std::string leaving = date ? std::exchange(dateText_, current) : std::string();
  if (fd_ < 0) return systemError("roll", joinPath(dir_, name_), EINVAL);
  const int fd = std::exchange(fd_, -1);
  // The file is closed whatever happens next: the next line opens it again, and
  // with the size taken anew a failed rename is tried again at the next roll.
  size_ = 0;
  if (::close(fd) != 0 && errno != EINTR) return systemError("close", joinPath(dir_, openName_), errno);

  auto listed = listRolls();
  if (!listed) return listed.error();
  std::vector<Roll> rolls = std::move(*listed);
  Roll added;
  if (date) {
    added.name = rollName(leaving);
    if (auto t = layout_->parse(leaving)) added.time = *t;
  } else {
    added.number = rolls.empty() ? 1 : rolls.back().number + 1;
    added.name = rollName(std::to_string(added.number));
  }
  const std::string from = joinPath(dir_, openName_);
  const std::string to = joinPath(dir_, added.name);
  if (date && from != to) {
    // The date text can repeat (the clock stepped back, an hour repeated at
    // the end of summer time): an earlier roll of that name is kept, and this
    // one takes the next free name "<roll>.1", "<roll>.2", ...
    std::string target = to;
    for (int n = 1;; ++n) {
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) break;
      if (errno == EEXIST && n < 10000) {
        target = to + "." + std::to_string(n);
        continue;
      }
      if (errno != EINVAL && errno != ENOSYS) return systemError("rename " + from + " to", target, errno);
      // A file system without the no-replace rename: look, then rename.
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0 && n < 10000) {
        target = to + "." + std::to_string(n);
        continue;
      }
      if (::rename(from.c_str(), target.c_str()) != 0) return systemError("rename " + from + " to", target, errno);
      break;
    }
    if (target != to) {
      reportInternalError("the date roll " + to + " exists already (the date text repeated); it is kept, and this roll is " +
                          target);
      // Not a roll by its name: it is kept out of the count and never removed.
      removeExcess(rolls);
      return std::nullopt;
    }
  } else if (::rename(from.c_str(), to.c_str()) != 0) {
    return systemError("rename " + from + " to", to, errno);
  }
  // A file that already carried the roll's name (the current file of a
  // full-name date writer) is in the list once.
  std::erase_if(rolls, [&](const Roll& r) { return r.name == added.name; });
  rolls.push_back(std::move(added));
  removeExcess(rolls);
  return std::nullopt;
}

void RollingFileWriter::removeExcess(std::vector<Roll>& rolls) {
  if (opt_.maxRolls <= 0 || rolls.size() <= static_cast<std::size_t>(opt_.maxRolls)) return;
  const std::size_t excess = rolls.size() - static_cast<std::size_t>(opt_.maxRolls);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < excess; ++i) names.push_back(rolls[i].name);
  if (opt_.archive.type != ArchiveOptions::Type::None) {
    // Only a roll whose archive entry is complete is removed; the others stay
    // on disk (and in the count) for the next roll to try again.
    std::vector<std::string> archived;
    if (auto err = archiveRolls(opt_.archive, dir_, names, &archived)) reportInternalError(err->text);
    names = std::move(archived);
  }
  for (const auto& name : names) {
    const std::string path = joinPath(dir_, name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      reportInternalError(systemError("cannot remove", path, errno).text);
  }
}

std::optional<Error> RollingFileWriter::close() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return std::nullopt;
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return systemError("close", joinPath(dir_, openName_), errno);
  return std::nullopt;
}

}  // namespace logging
