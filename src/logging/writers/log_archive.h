// Archiving of a rolling file's rolls before they are removed.
//
// Exploded: every roll gets an archive of its own in the directory `path`
// (created with mode 0767 less the umask): "<roll>.zip", a zip archive with one
// deflated entry named after the roll, or "<roll>.gz", the roll compressed with
// gzip. Not exploded: one archive at `path` (its directory is created) that
// holds first every entry of the archive already there, then one entry per
// roll, named by the roll's path (the rolls' directory joined with the roll's
// name, cleaned, without a leading "/"); zip gives deflated entries, gzip a
// tar archive compressed with gzip. An existing gzip file that holds no tar is
// carried over as one entry named after the file without its ".gz".
//
// Archives written here before are neither recompressed nor copied at a roll:
// they grow in place. A plain zip archive (see zip_append.h) gets the new
// entries where its central directory began, then one directory of all the
// entries. A shared tar.gz archive is written as gzip members of tar records
// followed by one fixed last member that holds only the tar's end; new records
// go in a new member in its place. Before such an append the bytes it replaces
// (the directory, the end member) are saved, synced, in the journal
// "<archive name>.tail" in the hidden working directory kArchiveWorkDir beside
// the archive (the offset, 8 bytes little-endian, then those bytes); the
// journal goes once the archive is synced. A failed append puts them back at
// once, and a journal found at the next archiving (a crash in between) does
// the same first, so the archive is always the last complete one.
//
// Any other archive (a new one, or one from another tool, which is read entry
// by entry) is written to a new temporary file "archived_logs*" in the same
// working directory, synced to disk, and only then renamed to its final name
// (and the directory synced), so a crash leaves either the old archive or the
// complete new one. When writing fails the temporary file is removed and the
// old archive stays as it was; an existing archive that cannot be read fails
// the archiving for that reason. The working directory is removed again when
// it is left empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/base/error.h"

namespace logging {

inline constexpr std::string_view kArchiveWorkDir = ".archiving";

struct ArchiveOptions {
  enum class Type : std::uint8_t { None, Zip, Gzip };
  Type type = Type::None;
  bool exploded = false;
  std::string path;  // directory (exploded) or archive file (not exploded)
};

// The default `path`: "old" when exploded, else "log.zip" or "log.tar.gz",
// relative to the working directory.
std::string defaultArchivePath(ArchiveOptions::Type type, bool exploded);

// Archives the rolls `rollNames`, files in `rollDir`, oldest first; a roll that
// no longer exists is skipped. Returns the first failure; with exploded
// archives the remaining rolls are still tried. `done`, when given, gets the
// names of the rolls whose archive entry is complete (and of those already
// gone): only these may be removed. One archive file is written by one
// thread at a time, whichever writers share it.
std::optional<Error> archiveRolls(const ArchiveOptions& options, const std::string& rollDir,
                                  const std::vector<std::string>& rollNames,
                                  std::vector<std::string>* done = nullptr);

// The entry name of a roll in a shared archive: `dir`/`name` cleaned ("." and
// empty components dropped, "x/.." folded), without a leading "/".
std::string archiveEntryName(std::string_view dir, std::string_view name);

}  // namespace logging
