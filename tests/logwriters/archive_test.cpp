// Archives of rolls in excess, read back with libarchive and checked with the
// unzip, tar and gzip tools: exploded and shared, zip and gzip, an archive
// that already holds entries, and a failure that must leave nothing behind.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "archive_entries.h"
#include "dir_listing.h"
#include "fd_capture.h"
#include "logging/writers/log_archive.h"
#include "logging/writers/rolling_file_writer.h"
#include "logging/writers/zip_append.h"
#include "temp_dir.h"
#include "test_certs.h"

using logging::ArchiveOptions;
using logging::RollingFileOptions;
using logging::RollingFileWriter;
using logwriters_test::Entries;
using logwriters_test::names;
using logwriters_test::readArchive;
using logwriters_test::runShell;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::optional<logging::ZipDirectory> zipDirectory(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto dir = logging::readZipDirectory(fd);
  ::close(fd);
  return dir;
}

std::string sh(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// The line "l<n>" padded to 60 bytes.
std::string line(int n) {
  std::string s = "l" + std::to_string(n);
  s.resize(59, '.');
  return s + "\n";
}

// A size writer in `dir`/logs/app.log rolling every second line, keeping one
// roll; writes `lines` lines from number `first` on.
void runWriter(const std::filesystem::path& dir, ArchiveOptions archive, int lines, int first = 1) {
  RollingFileOptions o;
  o.fileName = "logs/app.log";
  o.maxSize = 100;
  o.maxRolls = 1;
  o.archive = std::move(archive);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);  // file names relative to the working directory
  {
    RollingFileWriter w(o);
    for (int i = first; i < first + lines; ++i) EXPECT_FALSE(w.write(line(i)));
    EXPECT_FALSE(w.close());
  }
  std::filesystem::current_path(cwd);
}

// Seven lines roll three times (rolls 1, 2, 3); rolls 1 and 2 go to the archive.
TEST(Archive, ExplodedZipAndGzip) {
  for (auto type : {ArchiveOptions::Type::Zip, ArchiveOptions::Type::Gzip}) {
    const bool zip = type == ArchiveOptions::Type::Zip;
    SCOPED_TRACE(zip ? "zip" : "gzip");
    TempDir tmp;
    runWriter(tmp.path(), {type, true, logging::defaultArchivePath(type, true)}, 7);
    EXPECT_EQ(names(tmp.path() / "logs"), (std::vector<std::string>{"app.log", "app.log.3"}));
    const std::string ext = zip ? ".zip" : ".gz";
    EXPECT_EQ(names(tmp.path() / "old"), (std::vector<std::string>{"app.log.1" + ext, "app.log.2" + ext}));
    for (int roll : {1, 2}) {
      const auto path = tmp.path() / "old" / ("app.log." + std::to_string(roll) + ext);
      const std::string content = line(2 * roll - 1) + line(2 * roll);
      const Entries entries = readArchive(path);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].second, content);
      if (zip) {
        EXPECT_EQ(entries[0].first, "app.log." + std::to_string(roll));
        EXPECT_TRUE(runShell("unzip -tq " + sh(path) + " >/dev/null"));
        EXPECT_TRUE(runShell("unzip -v " + sh(path) + " | grep -q Defl"));
      } else {
        EXPECT_TRUE(runShell("gzip -t " + sh(path)));
        EXPECT_TRUE(runShell("test \"$(gzip -dc " + sh(path) + " | md5sum)\" = \"$(printf '%s' '" + content +
                             "' | md5sum)\""));
      }
    }
  }
}

// A shared archive gains the rolls of each archiving step after the entries it
// held; a second writer (a new run of the service) keeps them too.
TEST(Archive, SharedArchiveKeepsEarlierEntries) {
  for (auto type : {ArchiveOptions::Type::Zip, ArchiveOptions::Type::Gzip}) {
    const bool zip = type == ArchiveOptions::Type::Zip;
    SCOPED_TRACE(zip ? "zip" : "gzip");
    TempDir tmp;
    const std::string path = zip ? "arch/all.zip" : "arch/all.tar.gz";
    runWriter(tmp.path(), {type, false, path}, 5);   // rolls 1, 2: 1 archived
    const std::string first = readFile(tmp.path() / path);
    const auto firstDir = zip ? zipDirectory(tmp.path() / path) : std::nullopt;
    runWriter(tmp.path(), {type, false, path}, 4, 6);  // rolls 3, 4: 2, 3 archived
    if (zip) {
      // The compressed entry of the first run is kept byte for byte, not
      // inflated and deflated again: the new archive begins with it.
      ASSERT_TRUE(firstDir);
      const auto dir = zipDirectory(tmp.path() / path);
      ASSERT_TRUE(dir);
      EXPECT_EQ(dir->count, 3u);
      EXPECT_GT(firstDir->offset, 0u);
      EXPECT_EQ(readFile(tmp.path() / path).substr(0, firstDir->offset), first.substr(0, firstDir->offset));
    } else {
      // Likewise the gzip members of the first run: only the last member, the
      // tar's end alone (1047 bytes), is replaced by the new records and a new end.
      const std::string second = readFile(tmp.path() / path);
      ASSERT_GT(first.size(), 1047u);
      EXPECT_EQ(second.substr(0, first.size() - 1047), first.substr(0, first.size() - 1047));
      EXPECT_EQ(second.substr(second.size() - 1047), first.substr(first.size() - 1047));
      EXPECT_TRUE(runShell("gzip -t " + sh(tmp.path() / path)));
    }
    const Entries expected = {{"logs/app.log.1", line(1) + line(2)},
                              {"logs/app.log.2", line(3) + line(4)},
                              {"logs/app.log.3", line(5) + line(6)}};
    EXPECT_EQ(readArchive(tmp.path() / path), expected);
    EXPECT_EQ(names(tmp.path() / "arch"), std::vector<std::string>{zip ? "all.zip" : "all.tar.gz"});
    EXPECT_EQ(names(tmp.path() / "logs"), (std::vector<std::string>{"app.log", "app.log.4"}));
    if (zip) {
      EXPECT_TRUE(runShell("unzip -tq " + sh(tmp.path() / path) + " >/dev/null"));
    } else {
      EXPECT_TRUE(runShell("test \"$(tar -tzf " + sh(tmp.path() / path) +
                           " | tr '\\n' ' ')\" = 'logs/app.log.1 logs/app.log.2 logs/app.log.3 '"));
    }
  }
}

// A tar.gz archive made by GNU tar is carried over entry by entry; the next
// archiving appends to what this writer wrote.
TEST(Archive, TarGzFromAnotherToolIsCarriedOver) {
  TempDir tmp;
  writeFile(tmp.path() / "old" / "notes.txt", "from tar\n");
  ASSERT_TRUE(runShell("cd " + sh(tmp.path()) + " && tar -czf log.tar.gz old/notes.txt"));
  runWriter(tmp.path(), {ArchiveOptions::Type::Gzip, false, "log.tar.gz"}, 5);
  runWriter(tmp.path(), {ArchiveOptions::Type::Gzip, false, "log.tar.gz"}, 2, 6);
  const Entries expected = {{"old/notes.txt", "from tar\n"},
                            {"logs/app.log.1", line(1) + line(2)},
                            {"logs/app.log.2", line(3) + line(4)}};
  EXPECT_EQ(readArchive(tmp.path() / "log.tar.gz"), expected);
  EXPECT_TRUE(runShell("test \"$(tar -tzf " + sh(tmp.path() / "log.tar.gz") +
                       " | tr '\\n' ' ')\" = 'old/notes.txt logs/app.log.1 logs/app.log.2 '"));
  EXPECT_TRUE(runShell("gzip -t " + sh(tmp.path() / "log.tar.gz")));
}

// A gzip file that holds no tar is carried over as one entry.
TEST(Archive, PlainGzipIsCarriedOverAsOneEntry) {
  TempDir tmp;
  writeFile(tmp.path() / "notes", "earlier notes\n");
  ASSERT_TRUE(runShell("gzip " + sh(tmp.path() / "notes")));
  std::filesystem::rename(tmp.path() / "notes.gz", tmp.path() / "log.tar.gz");
  runWriter(tmp.path(), {ArchiveOptions::Type::Gzip, false, "log.tar.gz"}, 5);
  const Entries expected = {{"log.tar", "earlier notes\n"}, {"logs/app.log.1", line(1) + line(2)}};
  EXPECT_EQ(readArchive(tmp.path() / "log.tar.gz"), expected);
  EXPECT_TRUE(runShell("tar -tzf " + sh(tmp.path() / "log.tar.gz") + " >/dev/null"));
}

// A zip archive written by another tool (a stored entry, an archive comment)
// keeps its entries as they are; the new ones are deflated after them.
TEST(Archive, ZipFromAnotherToolKeepsItsEntries) {
  TempDir tmp;
  ASSERT_TRUE(runShell("cd " + sh(tmp.path()) + " && /usr/bin/python3 -c \"import zipfile\n"
                       "with zipfile.ZipFile('log.zip', 'w') as z:\n"
                       "    z.comment = b'made elsewhere'\n"
                       "    z.writestr('notes.txt', 'kept as stored\\n', zipfile.ZIP_STORED)\""));
  runWriter(tmp.path(), {ArchiveOptions::Type::Zip, false, "log.zip"}, 5);
  const Entries expected = {{"notes.txt", "kept as stored\n"}, {"logs/app.log.1", line(1) + line(2)}};
  EXPECT_EQ(readArchive(tmp.path() / "log.zip"), expected);
  EXPECT_TRUE(runShell("unzip -tq " + sh(tmp.path() / "log.zip") + " >/dev/null"));
  EXPECT_TRUE(runShell("unzip -v " + sh(tmp.path() / "log.zip") + " | grep -q 'Stored.*notes.txt'"));
  EXPECT_TRUE(runShell("unzip -v " + sh(tmp.path() / "log.zip") + " | grep -q 'Defl.*logs/app.log.1'"));
}

// Archiving that fails leaves the old archive as it was and no temporary file,
// reports the failure, and keeps the rolls it could not archive: a roll is
// removed only once its archive entry is complete.
TEST(Archive, FailureLeavesNoTemporaryFileAndKeepsTheRolls) {
  struct Case {
    const char* name;
    bool needsNonRoot;
    std::function<void(const std::filesystem::path&)> prepare;
  };
  const std::vector<Case> cases = {
      {"existing archive unreadable", false,
       [](const std::filesystem::path& d) { writeFile(d / "arch" / "log.zip", "not a zip archive at all"); }},
      {"directory not writable", true,
       [](const std::filesystem::path& d) {
         std::filesystem::create_directories(d / "arch");
         std::filesystem::permissions(d / "arch", std::filesystem::perms(0555));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && ::geteuid() == 0) continue;  // root writes anywhere
    TempDir tmp;
    c.prepare(tmp.path());
    const std::string before = readFile(tmp.path() / "arch" / "log.zip");
    testsupport::FdCapture err(STDERR_FILENO);
    runWriter(tmp.path(), {ArchiveOptions::Type::Zip, false, "arch/log.zip"}, 5);
    const std::string stderrText = err.finish();
    EXPECT_NE(stderrText.find("logging internal error: archive"), std::string::npos) << stderrText;
    EXPECT_EQ(names(tmp.path() / "logs"), (std::vector<std::string>{"app.log", "app.log.1", "app.log.2"}));
    EXPECT_EQ(readFile(tmp.path() / "logs" / "app.log.1"), line(1) + line(2));
    EXPECT_EQ(readFile(tmp.path() / "arch" / "log.zip"), before);
    // No working directory, no temporary file anywhere.
    EXPECT_TRUE(runShell("test -z \"$(find " + sh(tmp.path()) + " -name 'archived_logs*' -o -name '.archiving')\""));
    std::filesystem::permissions(tmp.path() / "arch", std::filesystem::perms(0755));
  }
}

// A roll that vanished before it was archived is skipped; the others are archived.
TEST(Archive, VanishedRollIsSkipped) {
  TempDir tmp;
  writeFile(tmp.path() / "app.log.2", "two\n");
  const auto path = (tmp.path() / "all.zip").string();
  EXPECT_FALSE(logging::archiveRolls({ArchiveOptions::Type::Zip, false, path}, tmp.path().string(),
                                     {"app.log.1", "app.log.2"}));
  const Entries expected = {{logging::archiveEntryName(tmp.path().string(), "app.log.2"), "two\n"}};
  EXPECT_EQ(readArchive(path), expected);
}

TEST(Archive, EntryNames) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {".", "app.log.1", "app.log.1"},
      {"logs", "app.log.1", "logs/app.log.1"},
      {"./logs//x/", "1.app.log", "logs/x/1.app.log"},
      {"logs/../other", "a.1", "other/a.1"},
      {"../up", "a.1", "../up/a.1"},
      {"/var/log", "a.1", "var/log/a.1"},
  };
  for (const auto& [dir, name, want] : cases) EXPECT_EQ(logging::archiveEntryName(dir, name), want) << dir;
}

}  // namespace

namespace {

// Two rolling files archive into one archive from two threads (as a writer
// behind a buffer with a flusher rolls while the logger's worker writes the
// other): every line is in the archive or still on disk, none lost, and the
// rolls that were removed are all in the archive.
TEST(Archive, TwoWritersShareOneArchive) {
  for (auto type : {ArchiveOptions::Type::Zip, ArchiveOptions::Type::Gzip}) {
    const bool zip = type == ArchiveOptions::Type::Zip;
    SCOPED_TRACE(zip ? "zip" : "gzip");
    TempDir tmp;
    const auto archive = tmp.path() / (zip ? "shared.zip" : "shared.tar.gz");
    constexpr int kLines = 160;  // 80 rolls each
    auto run = [&](const std::string& who) {
      RollingFileOptions o;
      o.fileName = (tmp.path() / who / "app.log").string();
      o.maxSize = 100;
      o.maxRolls = 1;
      o.archive = {type, false, archive.string()};
      RollingFileWriter w(o);
      for (int i = 0; i < kLines; ++i) {
        std::string l = who + " " + std::to_string(i);
        l.resize(59, '.');
        EXPECT_FALSE(w.write(l + "\n"));
      }
      EXPECT_FALSE(w.close());
    };
    testsupport::FdCapture err(STDERR_FILENO);
    std::thread a(run, "a"), b(run, "b");
    a.join();
    b.join();
    const std::string told = err.finish();
    EXPECT_EQ(told, "");
    std::string all;
    for (const auto& [name, content] : readArchive(archive)) all += content;
    for (const std::string who : {"a", "b"})
      for (const auto& n : names(tmp.path() / who)) all += readFile(tmp.path() / who / n);
    std::vector<std::string> missing;
    for (const std::string who : {"a", "b"}) {
      for (int i = 0; i < kLines; ++i) {
        std::string l = who + " " + std::to_string(i);
        l.resize(59, '.');
        if (all.find(l + "\n") == std::string::npos) missing.push_back(who + " " + std::to_string(i));
      }
    }
    EXPECT_EQ(missing, std::vector<std::string>{});
    EXPECT_EQ(all.size(), 2u * kLines * 60);  // and nothing twice
  }
}

}  // namespace

namespace {

// Bytes that deflate cannot shrink, so the archive is as large as the roll.
std::string noise(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  for (auto& c : s) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    c = static_cast<char>(seed);
  }
  return s;
}

// A shared archive grows in place at a roll: the same file (not a copy moved
// over it), its earlier bytes untouched, however large it is; the result is a
// valid archive with the old and the new entries.
TEST(Archive, ASharedArchiveGrowsInPlace) {
  for (auto type : {ArchiveOptions::Type::Zip, ArchiveOptions::Type::Gzip}) {
    const bool zip = type == ArchiveOptions::Type::Zip;
    SCOPED_TRACE(zip ? "zip" : "gzip");
    TempDir tmp;
    const auto archive = tmp.path() / (zip ? "log.zip" : "log.tar.gz");
    const ArchiveOptions o{type, false, archive.string()};
    const std::string big = noise(8 << 20, 42);
    writeFile(tmp.path() / "app.log.1", big);
    ASSERT_FALSE(logging::archiveRolls(o, tmp.path().string(), {"app.log.1"}));
    struct stat before {};
    ASSERT_EQ(::stat(archive.c_str(), &before), 0);
    ASSERT_GT(before.st_size, 8 << 20);
    const std::string oldBytes = readFile(archive);
    writeFile(tmp.path() / "app.log.2", "small roll\n");
    ASSERT_FALSE(logging::archiveRolls(o, tmp.path().string(), {"app.log.2"}));
    struct stat after {};
    ASSERT_EQ(::stat(archive.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the archive was replaced by a copy";
    const std::string newBytes = readFile(archive);
    // Everything before the replaced tail (the directory or the end member) is as it was.
    const std::size_t tailAtMost = zip ? 200 : 1100;
    ASSERT_GT(oldBytes.size(), tailAtMost);
    EXPECT_EQ(newBytes.compare(0, oldBytes.size() - tailAtMost, oldBytes, 0, oldBytes.size() - tailAtMost), 0);
    const Entries entries = readArchive(archive);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second, big);
    EXPECT_EQ(entries[1].second, "small roll\n");
    EXPECT_TRUE(runShell(zip ? "unzip -tq " + sh(archive) + " >/dev/null" : "tar -tzf " + sh(archive) + " >/dev/null"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".archiving"));
  }
}

// A crash in the middle of an append leaves the zip archive cut where its
// directory began, with half an entry after it, and the journal of what was
// there. The next roll puts the directory back first: the archive holds the
// earlier entries and the new one, and reads as a whole.
TEST(Archive, AnAppendCutShortByACrashIsUndoneAtTheNextRoll) {
  TempDir tmp;
  const auto archive = tmp.path() / "log.zip";
  const ArchiveOptions o{ArchiveOptions::Type::Zip, false, archive.string()};
  writeFile(tmp.path() / "app.log.1", "first roll\n");
  writeFile(tmp.path() / "app.log.2", "second roll\n");
  ASSERT_FALSE(logging::archiveRolls(o, tmp.path().string(), {"app.log.1", "app.log.2"}));
  auto dir = zipDirectory(archive);
  ASSERT_TRUE(dir);
  const std::string good = readFile(archive);
  // The journal as the append writes it, then the crash.
  std::string journal(8, '\0');
  for (int i = 0; i < 8; ++i) journal[static_cast<std::size_t>(i)] = static_cast<char>((dir->offset >> (8 * i)) & 0xFF);
  journal += good.substr(dir->offset);
  writeFile(tmp.path() / ".archiving" / "log.zip.tail", journal);
  writeFile(archive, good.substr(0, dir->offset) + std::string("PK\x03\x04\x14\x00half an entry", 20));

  writeFile(tmp.path() / "app.log.3", "third roll\n");
  ASSERT_FALSE(logging::archiveRolls(o, tmp.path().string(), {"app.log.3"}));
  const Entries entries = readArchive(archive);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].second, "first roll\n");
  EXPECT_EQ(entries[1].second, "second roll\n");
  EXPECT_EQ(entries[2].second, "third roll\n");
  EXPECT_TRUE(runShell("unzip -tq " + sh(archive) + " >/dev/null"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / ".archiving"));
}

}  // namespace
