#include "logging/writers/zip_append.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace logging {

namespace {

constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kRecordSize = 46;

std::uint16_t le16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}
std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(le16(s, at)) | (static_cast<std::uint32_t>(le16(s, at + 2)) << 16);
}
void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  put16(s, at, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(s, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// The length of the central directory record at `at`, with its name, extra
// field and comment.
std::size_t recordLength(const std::string& records, std::size_t at) {
  return kRecordSize + le16(records, at + 28) + le16(records, at + 30) + le16(records, at + 32);
}

bool readAt(int fd, std::string& out, std::uint64_t offset, std::size_t length) {
  out.assign(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAt(int fd, const std::string& data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::optional<ZipDirectory> readZipDirectory(int fd, std::uint64_t base) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < base + kEndSize) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size) - base;
  const std::size_t tailLen = static_cast<std::size_t>(std::min<std::uint64_t>(size, kEndSize + 0xFFFF));
  std::string tail;
  if (!readAt(fd, tail, base + size - tailLen, tailLen)) return std::nullopt;
  // The end record: the last signature whose comment reaches exactly to the end.
  std::size_t at = tailLen - kEndSize + 1;
  bool found = false;
  while (at-- > 0) {
    if (tail.compare(at, 4, "PK\x05\x06") == 0 && le16(tail, at + 20) == tailLen - at - kEndSize) {
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  const std::uint64_t endPos = size - tailLen + at;  // from base
  const std::uint16_t disk = le16(tail, at + 4), dirDisk = le16(tail, at + 6);
  const std::uint16_t onDisk = le16(tail, at + 8), count = le16(tail, at + 10);
  const std::uint32_t dirSize = le32(tail, at + 12), dirOffset = le32(tail, at + 16);
  if (disk != 0 || dirDisk != 0 || onDisk != count || count == 0xFFFF || dirSize == kMax32 ||
      dirOffset == kMax32 || static_cast<std::uint64_t>(dirOffset) + dirSize != endPos)
    return std::nullopt;
  if (endPos >= 20) {  // a zip64 locator right before the end record
    std::string loc;
    if (!readAt(fd, loc, base + endPos - 20, 4) || loc == "PK\x06\x07") return std::nullopt;
  }
  ZipDirectory dir;
  dir.offset = dirOffset;
  dir.count = count;
  if (!readAt(fd, dir.records, base + dirOffset, dirSize)) return std::nullopt;
  std::size_t p = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (p + kRecordSize > dir.records.size() || dir.records.compare(p, 4, "PK\x01\x02") != 0) return std::nullopt;
    const std::uint32_t compressed = le32(dir.records, p + 20), plain = le32(dir.records, p + 24);
    const std::uint32_t local = le32(dir.records, p + 42);
    if (compressed == kMax32 || plain == kMax32 || local == kMax32 || local >= dirOffset ||
        le16(dir.records, p + 34) != 0)
      return std::nullopt;
    p += recordLength(dir.records, p);
  }
  if (p != dir.records.size()) return std::nullopt;
  return dir;
}

std::optional<Error> mergeZipDirectories(int fd, std::uint64_t base, const ZipDirectory& old) {
  auto added = readZipDirectory(fd, base);
  if (!added) return Error("archive: the new zip entries are not a plain zip archive");
  const std::uint64_t dirStart = base + added->offset;
  const std::uint64_t dirSize = old.records.size() + added->records.size();
  const std::uint64_t count = static_cast<std::uint64_t>(old.count) + added->count;
  if (dirStart + dirSize + kEndSize >= kMax32 || count >= 0xFFFF)
    return Error("archive: the zip archive grows beyond what a plain zip archive holds");
  std::string records = added->records;
  for (std::size_t p = 0, i = 0; i < added->count; ++i) {
    put32(records, p + 42, static_cast<std::uint32_t>(le32(records, p + 42) + base));
    p += recordLength(records, p);
  }
  std::string end(kEndSize, '\0');
  end.replace(0, 4, "PK\x05\x06");
  put16(end, 8, static_cast<std::uint16_t>(count));
  put16(end, 10, static_cast<std::uint16_t>(count));
  put32(end, 12, static_cast<std::uint32_t>(dirSize));
  put32(end, 16, static_cast<std::uint32_t>(dirStart));
  if (::ftruncate(fd, static_cast<off_t>(dirStart)) != 0 || !writeAt(fd, old.records, dirStart) ||
      !writeAt(fd, records, dirStart + old.records.size()) || !writeAt(fd, end, dirStart + dirSize))
    return Error(std::string("archive: writing the zip directory: ") + std::strerror(errno));
  return std::nullopt;
}

std::optional<Error> copyPrefix(int from, int to, std::uint64_t length) {
  loff_t in = 0;
  std::uint64_t left = length;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(from, &in, to, nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // not supported here: copy by hand below
    left -= static_cast<std::uint64_t>(n);
  }
  std::vector<char> buf(1 << 16);
  while (left > 0) {
    const ssize_t n = ::pread(from, buf.data(), std::min<std::uint64_t>(left, buf.size()), in);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(std::string("archive: copying the old archive: ") + (n == 0 ? "short file" : std::strerror(errno)));
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Error(std::string("archive: copying the old archive: ") + std::strerror(errno));
      done += static_cast<std::size_t>(w);
    }
    in += n;
    left -= static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace logging
