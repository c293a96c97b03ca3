#include "logging/writers/log_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <memory>

#include "logging/writers/log_files.h"
#include "logging/writers/zip_append.h"

namespace logging {

namespace {

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;
using EntryPtr = std::unique_ptr<struct archive_entry, void (*)(struct archive_entry*)>;

Error archiveError(std::string_view what, struct archive* a) {
  const char* msg = a ? archive_error_string(a) : nullptr;
  return Error("archive " + std::string(what) + ": " + (msg ? msg : "unknown error"));
}

// Copies the data of the current entry of `in` into `out`.
std::optional<Error> copyData(struct archive* in, struct archive* out) {
  const void* buf;
  size_t size;
  la_int64_t offset;
  for (;;) {
    const int r = archive_read_data_block(in, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r != ARCHIVE_OK) return archiveError("read", in);
    if (archive_write_data(out, buf, size) < 0) return archiveError("write", out);
  }
}

// Closes a descriptor, if any, when it goes out of scope.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the header of a regular file entry (mode 0644).
std::optional<Error> writeFileHeader(struct archive* out, const std::string& name,
                                     std::int64_t size, const std::timespec& mtime) {
  EntryPtr entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  archive_entry_set_size(entry.get(), size);
  archive_entry_set_mtime(entry.get(), mtime.tv_sec, mtime.tv_nsec);
  if (archive_write_header(out, entry.get()) != ARCHIVE_OK) return archiveError("write header", out);
  return std::nullopt;
}

// Adds the file `path` as the entry `entryName`.
std::optional<Error> addFile(struct archive* out, const std::string& path,
                             const std::string& entryName) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("archive: cannot open " + path + ": " + std::strerror(errno));
  const FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error("archive: cannot stat " + path + ": " + std::strerror(errno));
  if (auto err = writeFileHeader(out, entryName, st.st_size, st.st_mtim)) return err;
  // Exactly the size announced in the header, even if the file changed since.
  std::vector<char> buf(1 << 16);
  std::int64_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = ::read(fd, buf.data(), static_cast<size_t>(std::min<std::int64_t>(left, buf.size())));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error("archive: cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) return Error("archive: " + path + " shrank while it was archived");
    if (archive_write_data(out, buf.data(), static_cast<size_t>(n)) != n)
      return archiveError("write", out);
    left -= n;
  }
  return std::nullopt;
}

// Copies every entry of the archive at `path` into `out`. An existing file that
// cannot be read as an archive is a failure: its entries must not be lost.
std::optional<Error> carryOver(const std::string& path, ArchiveOptions::Type type, struct archive* out) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return Error("archive: cannot stat " + path + ": " + std::strerror(errno));
  }
  ArchivePtr in(archive_read_new(), archive_read_free);
  if (type == ArchiveOptions::Type::Zip) {
    archive_read_support_format_zip(in.get());
  } else {
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    archive_read_support_format_raw(in.get());
  }
  if (archive_read_open_filename(in.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    return archiveError("read " + path, in.get());
  struct archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError("read " + path, in.get());
    if (archive_format(in.get()) == ARCHIVE_FORMAT_RAW) {
      // A plain gzip file: one entry, named after the file without ".gz". The
      // tar header needs the size first, so the data is read whole.
      std::string data;
      const void* buf;
      size_t size;
      la_int64_t offset;
      for (;;) {
        const int d = archive_read_data_block(in.get(), &buf, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d != ARCHIVE_OK) return archiveError("read " + path, in.get());
        data.append(static_cast<const char*>(buf), size);
      }
      std::string name = baseName(path);
      if (name.size() > 3 && name.ends_with(".gz")) name.resize(name.size() - 3);
      if (auto err = writeFileHeader(out, name, static_cast<std::int64_t>(data.size()), st.st_mtim))
        return err;
      if (!data.empty() && archive_write_data(out, data.data(), data.size()) < 0)
        return archiveError("write", out);
      continue;
    }
    if (archive_write_header(out, entry) != ARCHIVE_OK) return archiveError("write header", out);
    if (auto err = copyData(in.get(), out)) return err;
  }
  return std::nullopt;
}

enum class Format { Zip, Tar, Gzip };
using Fill = std::function<std::optional<Error>(struct archive*)>;

// Writes an archive of `format` to `fd` at its current offset; `fill` adds
// the entries. Tar comes without compression, in 512-byte blocks.
std::optional<Error> writeFormat(int fd, Format format, const Fill& fill) {
  ArchivePtr a(archive_write_new(), archive_write_free);
  int r = ARCHIVE_OK;
  switch (format) {
    case Format::Zip:
      r = archive_write_set_format_zip(a.get());
      if (r == ARCHIVE_OK) r = archive_write_set_format_option(a.get(), "zip", "compression", "deflate");
      if (r == ARCHIVE_OK) r = archive_write_set_bytes_in_last_block(a.get(), 1);
      break;
    case Format::Tar:
      r = archive_write_set_format_pax_restricted(a.get());
      if (r == ARCHIVE_OK) r = archive_write_set_bytes_per_block(a.get(), 512);
      break;
    case Format::Gzip:
      r = archive_write_set_format_raw(a.get());
      if (r == ARCHIVE_OK) r = archive_write_add_filter_gzip(a.get());
      if (r == ARCHIVE_OK) r = archive_write_set_bytes_in_last_block(a.get(), 1);
      break;
  }
  if (r == ARCHIVE_OK) r = archive_write_open_fd(a.get(), fd);
  if (r != ARCHIVE_OK) return archiveError("open", a.get());
  auto err = fill(a.get());
  if (archive_write_close(a.get()) != ARCHIVE_OK && !err) err = archiveError("close", a.get());
  return err;
}

std::uint32_t crc32Of(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The last gzip member of every shared tar.gz archive written here: the tar's
// end (two zero blocks) alone, in one stored deflate block, so that its bytes
// never change. Everything before it is tar records in gzip members, and new
// records can be appended as a new member without recompressing the old ones.
const std::string& tarEndMember() {
  static const std::string member = [] {
    const std::string zeros(1024, '\0');
    std::string m("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);  // no name, no time, Unix
    m += std::string("\x01\x00\x04\xff\xfb", 5);                      // final stored block of 1024 bytes
    m += zeros;
    const std::uint32_t crc = crc32Of(zeros);
    for (int i = 0; i < 4; ++i) m += static_cast<char>((crc >> (8 * i)) & 0xFF);
    m += std::string("\x00\x04\x00\x00", 4);  // the size, 1024
    return m;
  }();
  return member;
}

// Appends to `fd` one gzip member with the tar records of the entries that
// `fill` adds, without the tar's end blocks. The tar is first written to an
// unnamed temporary file in `workDir`.
std::optional<Error> appendTarMember(int fd, const std::string& workDir, const Fill& fill) {
  std::string name = workDir + "/archived_logsXXXXXX";
  const int tar = ::mkostemp(name.data(), O_CLOEXEC);
  if (tar < 0) return Error("archive: cannot create a temporary file in " + workDir + ": " + std::strerror(errno));
  ::unlink(name.c_str());
  const FdCloser closer{tar};
  if (auto err = writeFormat(tar, Format::Tar, fill)) return err;
  struct stat st {};
  if (::fstat(tar, &st) != 0) return Error(std::string("archive: stat: ") + std::strerror(errno));
  if (st.st_size < 1024) return Error("archive: the tar records are incomplete");
  const std::int64_t records = st.st_size - 1024;
  return writeFormat(fd, Format::Gzip, [&](struct archive* a) -> std::optional<Error> {
    EntryPtr entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), "tar");
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_size(entry.get(), records);
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) return archiveError("write header", a);
    std::vector<char> buf(1 << 16);
    for (std::int64_t at = 0; at < records;) {
      const ssize_t n = ::pread(tar, buf.data(), static_cast<size_t>(std::min<std::int64_t>(records - at, buf.size())), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error("archive: cannot read the tar records back");
      if (archive_write_data(a, buf.data(), static_cast<size_t>(n)) != n) return archiveError("write", a);
      at += n;
    }
    return std::nullopt;
  });
}

bool writeBytes(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Writes an archive to `finalPath` through a temporary file in the hidden
// working directory beside it: `body` writes the archive's bytes to the
// temporary file (it gets the working directory for scratch files too).
using Body = std::function<std::optional<Error>(int fd, const std::string& workDir)>;
std::optional<Error> writeArchive(const std::string& finalPath, const Body& body) {
  const std::string dir = parentDir(finalPath);
  const std::string work = joinPath(dir, kArchiveWorkDir);
  if (::mkdir(work.c_str(), 0700) != 0 && errno != EEXIST)
    return Error("archive: cannot create " + work + ": " + std::strerror(errno));
  std::string tmp = work + "/archived_logsXXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    ::rmdir(work.c_str());
    return Error("archive: cannot create a temporary file in " + work + ": " + std::strerror(e));
  }
  std::optional<Error> err = body(fd, work);
  if (err) err = Error(err->text + " (writing " + tmp + ")");
  if (!err && ::fchmod(fd, 0666 & ~currentUmask()) != 0)
    err = Error("archive: chmod " + tmp + ": " + std::strerror(errno));
  if (!err && ::fsync(fd) != 0) err = Error("archive: sync " + tmp + ": " + std::strerror(errno));
  if (::close(fd) != 0 && !err) err = Error("archive: close " + tmp + ": " + std::strerror(errno));
  if (!err && ::rename(tmp.c_str(), finalPath.c_str()) != 0)
    err = Error("archive: cannot move " + tmp + " to " + finalPath + ": " + std::strerror(errno));
  if (err) {
    ::unlink(tmp.c_str());
  } else {
    syncDirectory(dir);
  }
  ::rmdir(work.c_str());  // only when empty
  return err;
}

// The lock of the archive at `path`, one per file however it is named: the
// key is the real path of its directory and its name.
std::mutex& archiveLock(const std::string& path) {
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::string key = path;
  if (char* real = ::realpath(parentDir(path).c_str(), nullptr)) {
    key = std::string(real) + "/" + baseName(path);
    std::free(real);
  }
  std::lock_guard lock(mapMu);
  auto& m = locks[key];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

std::string appendJournal(const std::string& archivePath) {
  return joinPath(joinPath(parentDir(archivePath), kArchiveWorkDir), baseName(archivePath) + ".tail");
}

bool writeAtOffset(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Puts back the tail an interrupted append saved: the archive is then as it
// was before that append began.
std::optional<Error> recoverAppend(const std::string& path) {
  const std::string journal = appendJournal(path);
  auto saved = readWholeFile(journal);
  if (!saved) {
    if (saved.error().opening && saved.error().error == ENOENT) return std::nullopt;
    return Error("archive: cannot read " + journal + ": " + std::strerror(saved.error().error));
  }
  const std::string& text = *saved;
  if (text.size() < 8) {  // never renamed in place unfinished; nothing to put back
    ::unlink(journal.c_str());
    return std::nullopt;
  }
  std::uint64_t offset = 0;
  for (int i = 7; i >= 0; --i) offset = (offset << 8) | static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Error("archive: cannot open " + path + " to repair it: " + std::strerror(errno));
  const FdCloser closer{fd};
  if (::ftruncate(fd, static_cast<off_t>(offset)) != 0 || !writeAtOffset(fd, std::string_view(text).substr(8), offset) ||
      ::fsync(fd) != 0)
    return Error("archive: cannot repair " + path + ": " + std::strerror(errno));
  ::unlink(journal.c_str());
  ::rmdir(parentDir(journal).c_str());  // only when empty
  return std::nullopt;
}

// Writes new content into the archive at `path` from `offset` on, in place:
// the bytes from `offset` to the end (the zip directory, the tar's end
// member) are first saved, synced, in a journal in the hidden working
// directory; then the file is cut at `offset`, `body` writes from there, and
// the file is synced before the journal goes. A failure, or a crash that the
// next archiving finds (recoverAppend), puts the saved bytes back.
std::optional<Error> appendInPlace(const std::string& path, std::uint64_t offset, const Body& body) {
  const std::string journal = appendJournal(path);
  const std::string work = parentDir(journal);
  if (::mkdir(work.c_str(), 0700) != 0 && errno != EEXIST)
    return Error("archive: cannot create " + work + ": " + std::strerror(errno));
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error("archive: cannot open " + path + ": " + std::strerror(errno));
  const FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < offset)
    return Error("archive: " + path + " changed while it was read");
  std::string saved(8, '\0');
  for (int i = 0; i < 8; ++i) saved[static_cast<std::size_t>(i)] = static_cast<char>((offset >> (8 * i)) & 0xFF);
  std::string tail;
  {
    const std::size_t n = static_cast<std::size_t>(static_cast<std::uint64_t>(st.st_size) - offset);
    tail.resize(n);
    std::size_t done = 0;
    while (done < n) {
      const ssize_t r = ::pread(fd, tail.data() + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Error("archive: cannot read " + path + ": " + std::strerror(r < 0 ? errno : EIO));
      done += static_cast<std::size_t>(r);
    }
  }
  saved += tail;
  const std::string fresh = journal + ".new";
  {
    const int j = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (j < 0) return Error("archive: cannot create " + fresh + ": " + std::strerror(errno));
    const FdCloser jc{j};
    if (!writeBytes(j, saved) || ::fsync(j) != 0) {
      const int e = errno;
      ::unlink(fresh.c_str());
      return Error("archive: cannot write " + fresh + ": " + std::strerror(e));
    }
  }
  if (::rename(fresh.c_str(), journal.c_str()) != 0) {
    const int e = errno;
    ::unlink(fresh.c_str());
    return Error("archive: cannot move " + fresh + ": " + std::strerror(e));
  }
  syncDirectory(work);
  std::optional<Error> err;
  if (::ftruncate(fd, static_cast<off_t>(offset)) != 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
    err = Error("archive: cannot cut " + path + ": " + std::strerror(errno));
  if (!err) err = body(fd, work);
  if (!err && ::fsync(fd) != 0) err = Error("archive: sync " + path + ": " + std::strerror(errno));
  if (err) {
    if (auto undo = recoverAppend(path)) return Error(err->text + "; " + undo->text);
    return err;
  }
  ::unlink(journal.c_str());
  ::rmdir(work.c_str());  // only when empty
  return std::nullopt;
}

std::optional<Error> archiveShared(const ArchiveOptions& options, const std::string& rollDir,
                                   const std::vector<std::string>& rollNames);

}  // namespace

std::string defaultArchivePath(ArchiveOptions::Type type, bool exploded) {
  if (exploded) return "old";
  return type == ArchiveOptions::Type::Gzip ? "log.tar.gz" : "log.zip";
}

std::string archiveEntryName(std::string_view dir, std::string_view name) {
  const std::string joined = joinPath(dir, name);
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      parts.pop_back();
      continue;
    }
    if (part == ".." && joined.front() == '/') continue;  // "/.." is "/"
    parts.push_back(part);
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::optional<Error> archiveRolls(const ArchiveOptions& options, const std::string& rollDir,
                                  const std::vector<std::string>& allNames, std::vector<std::string>* done) {
  if (options.type == ArchiveOptions::Type::None) return std::nullopt;
  // A roll that is gone already counts as removed: it has nothing to archive.
  std::vector<std::string> rollNames;
  for (const auto& name : allNames) {
    struct stat st {};
    if (::lstat(joinPath(rollDir, name).c_str(), &st) == 0 || errno != ENOENT) {
      rollNames.push_back(name);
    } else if (done) {
      done->push_back(name);
    }
  }
  if (rollNames.empty()) return std::nullopt;
  const bool zip = options.type == ArchiveOptions::Type::Zip;
  if (options.exploded) {
    if (auto err = makeDirectoriesFor(options.path, 0767))
      return Error("archive: cannot create " + options.path + ": " + err->text);
    std::optional<Error> first;
    for (const auto& name : rollNames) {
      const std::string src = joinPath(rollDir, name);
      const std::string dst = joinPath(options.path, name + (zip ? ".zip" : ".gz"));
      std::lock_guard lock(archiveLock(dst));
      auto err = writeArchive(dst, [&](int fd, const std::string&) {
        return writeFormat(fd, zip ? Format::Zip : Format::Gzip,
                           [&](struct archive* a) { return addFile(a, src, name); });
      });
      if (!err && done) done->push_back(name);
      if (err && !first) first = std::move(err);
    }
    return first;
  }
  const std::string dir = parentDir(options.path);
  if (auto err = makeDirectoriesFor(dir, 0767))
    return Error("archive: cannot create " + dir + ": " + err->text);
  // One writer at a time per archive: two rolling files may share it, and
  // each writes the whole new archive beside it before moving it in place.
  std::lock_guard lock(archiveLock(options.path));
  auto err = archiveShared(options, rollDir, rollNames);
  if (!err && done) done->insert(done->end(), rollNames.begin(), rollNames.end());
  return err;
}

namespace {

std::optional<Error> archiveShared(const ArchiveOptions& options, const std::string& rollDir,
                                   const std::vector<std::string>& rollNames) {
  const bool zip = options.type == ArchiveOptions::Type::Zip;
  const Fill addRolls = [&](struct archive* a) {
    for (const auto& name : rollNames) {
      if (auto err = addFile(a, joinPath(rollDir, name), archiveEntryName(rollDir, name))) return err;
    }
    return std::optional<Error>();
  };
  const Fill carryOverAndAddRolls = [&](struct archive* a) {
    if (auto err = carryOver(options.path, options.type, a)) return err;
    return addRolls(a);
  };

  // An archive written here before keeps its compressed bytes where they
  // are: the new entries are written in place after them, rather than the
  // archive being copied, or all inflated and deflated again, at every roll.
  // An append that a crash cut short is undone first.
  if (auto err = recoverAppend(options.path)) return err;
  const int old = ::open(options.path.c_str(), O_RDONLY | O_CLOEXEC);
  const FdCloser closer{old};
  struct stat st {};
  const std::uint64_t oldSize = old >= 0 && ::fstat(old, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (zip) {
    std::uint64_t bound = oldSize;
    for (const auto& name : rollNames) {
      const std::string path = joinPath(rollDir, name);
      std::uint64_t size = 0;
      if (::stat(path.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
      bound += size + size / 500 + 4096 + 2 * path.size();  // deflate's worst case, headers
    }
    std::optional<ZipDirectory> oldDir;
    if (old >= 0 && bound < 0xF0000000u) oldDir = readZipDirectory(old);
    if (oldDir) {
      // The new entries go where the directory began; a directory of all
      // the entries follows them.
      return appendInPlace(options.path, oldDir->offset, [&](int fd, const std::string&) -> std::optional<Error> {
        if (auto err = writeFormat(fd, Format::Zip, addRolls)) return err;
        return mergeZipDirectories(fd, oldDir->offset, *oldDir);
      });
    }
    return writeArchive(options.path, [&](int fd, const std::string&) {
      return writeFormat(fd, Format::Zip, carryOverAndAddRolls);
    });
  }
  const std::string& end = tarEndMember();
  bool appendable = false;
  if (old >= 0 && oldSize > end.size()) {
    std::string tail(end.size(), '\0');
    appendable = ::pread(old, tail.data(), tail.size(), static_cast<off_t>(oldSize - end.size())) ==
                     static_cast<ssize_t>(tail.size()) &&
                 tail == end;
  }
  if (appendable) {
    // The new records go in a member where the end member was; it follows them.
    return appendInPlace(options.path, oldSize - end.size(), [&](int fd, const std::string& work) -> std::optional<Error> {
      if (auto err = appendTarMember(fd, work, addRolls)) return err;
      if (!writeBytes(fd, end)) return Error(std::string("archive: write: ") + std::strerror(errno));
      return std::nullopt;
    });
  }
  return writeArchive(options.path, [&](int fd, const std::string& work) -> std::optional<Error> {
    if (auto err = appendTarMember(fd, work, carryOverAndAddRolls)) return err;
    if (!writeBytes(fd, end)) return Error(std::string("archive: write: ") + std::strerror(errno));
    return std::nullopt;
  });
}

}  // namespace

}  // namespace logging
