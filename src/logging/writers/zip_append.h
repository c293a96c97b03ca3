// Appending entries to a zip archive without recompressing the ones it holds.
//
// A zip archive ends with its central directory (one record per entry, with
// the offset of the entry's local header) and an end record. To add entries,
// the local part of the old archive (everything before its directory) is
// copied byte for byte, new entries are written after it, and one directory
// listing the old records and the new ones (their offsets moved by where they
// begin) closes the file. This works on "plain" archives only: one disk, no
// zip64 records, the directory right before the end record, and sizes that
// stay below 4 GiB; for anything else readZipDirectory answers nothing and the
// caller rebuilds the archive entry by entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "logging/base/error.h"

namespace logging {

struct ZipDirectory {
  std::uint64_t offset = 0;  // where the directory begins, from `base`
  std::string records;       // the directory's bytes
  std::uint32_t count = 0;   // its records
};

// The central directory of the zip archive that begins at `base` in the file
// `fd` and ends at the file's end; nothing unless the archive is plain.
std::optional<ZipDirectory> readZipDirectory(int fd, std::uint64_t base = 0);

// The file `fd` holds, from offset 0, the local part of an archive whose
// directory is `old`, and from `base` on a complete zip archive of new
// entries. Replaces the new archive's directory and end record by one
// directory of all the entries and its end record.
std::optional<Error> mergeZipDirectories(int fd, std::uint64_t base, const ZipDirectory& old);

// Copies `length` bytes from the start of `from` to the start of `to`, leaving
// `to`'s offset after them.
std::optional<Error> copyPrefix(int from, int to, std::uint64_t length);

}  // namespace logging
