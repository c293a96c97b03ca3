// The audit trail's pieces on their own: the key file, the card digest
// (against openssl's HMAC), the line's time, pruning in place, and which
// auditLog paths the service accepts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "service/audit/audit_key.h"
#include "service/audit/audit_line.h"
#include "service/webapi/audit_trail.h"
#include "temp_dir.h"

using namespace testsupport;

namespace {

audit::Key countingKey() {
  audit::Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(i);
  return k;
}

}  // namespace

TEST(AuditKey, CreatedOnceThenKeptAndNeverReplaced) {
  TempDir dir;
  const std::string path = (dir.path() / "audit.key").string();
  const auto first = audit::loadOrCreateKey(path);
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(readFile(path).size(), 65u);
  const auto again = audit::loadOrCreateKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A file that holds no key is an error and stays as it is.
  for (const char* bad : {"", "00\n", "zz" "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e\n"}) {
    writeFile(path, bad, 0640);
    EXPECT_FALSE(audit::loadOrCreateKey(path)) << bad;
    EXPECT_EQ(readFile(path), bad);
  }
}

TEST(AuditKey, DigestIsTheHmacOfTheNumber) {
  const audit::Key k = countingKey();
  // printf 99010119900307002X | openssl dgst -sha256 -mac HMAC -macopt hexkey:000102...1f
  EXPECT_EQ(audit::cardDigest(k, "99010119900307002X"), "4d25c75eb3b90998");
  EXPECT_EQ(audit::cardDigest(k, " 99010119900307002x\t"), "4d25c75eb3b90998");
  audit::Key other = k;
  other[0] ^= 1;
  EXPECT_NE(audit::cardDigest(other, "99010119900307002X"), "4d25c75eb3b90998");
  EXPECT_NE(audit::cardDigest(k, "99010119900307002"), "4d25c75eb3b90998");
}

TEST(AuditLine, TimesAsWritten) {
  using namespace std::chrono;
  const auto at = [](const char* t) { return audit::parseRfc3339(t); };
  const auto base = sys_days{2026y / 12 / 17} + 3h + 4min + 5s;
  EXPECT_EQ(at("2026-12-17T03:04:05Z"), base);
  EXPECT_EQ(at("2026-12-17T11:04:05+08:00"), base);
  EXPECT_EQ(at("2026-12-16T22:34:05-04:30"), base);
  EXPECT_EQ(at("2026-12-17T03:04:05.25Z"), base + 250ms);
  for (const char* bad : {"", "2026-12-17", "2026-12-17T03:04:05", "2026-12-17 03:04:05Z", "2026-13-17T03:04:05Z",
                          "2026-12-17T03:04:05.Z", "2026-12-17T03:04:05+0800", "2026-12-17T03:04:05Zx"}) {
    EXPECT_FALSE(at(bad)) << bad;
  }
  audit::Line l{.time = "2026-12-17T03:04:05Z", .route = "/api/ReadMsg", .peer = "127.0.0.1:1",
                .origin = "https://a.example", .code = "0", .durationMs = "12", .card = "00112233aabbccdd"};
  const std::string text = audit::formatLine(l);
  EXPECT_EQ(text,
            "{\"time\":\"2026-12-17T03:04:05Z\",\"route\":\"/api/ReadMsg\",\"peer\":\"127.0.0.1:1\",\"origin\":"
            "\"https://a.example\",\"code\":\"0\",\"durationMs\":\"12\",\"card\":\"00112233aabbccdd\"}\n");
  const auto back = audit::parseLine(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->card, l.card);
  EXPECT_EQ(back->origin, l.origin);
  EXPECT_FALSE(audit::parseLine("not json\n"));
}

TEST(AuditLine, PruneKeepsRecentAndUnreadableLinesInPlace) {
  TempDir dir;
  const std::string path = (dir.path() / "audit.jsonl").string();
  const std::string old = R"({"time":"2026-01-01T00:00:00Z","code":"0"})" "\n";
  const std::string recent = R"({"time":"2026-12-17T00:00:00+08:00","code":"0"})" "\n";
  const std::string garbage = "garbage\n";
  const std::string lastNoNewline = R"({"time":"2025-01-01T00:00:00Z"})";
  writeFile(path, old + recent + garbage + old + lastNoNewline, 0640);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const auto cutoff = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};
  const auto r = audit::pruneFile(path, cutoff);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kept, 2u);
  EXPECT_EQ(r->removed, 3u);
  EXPECT_EQ(readFile(path), recent + garbage);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a replacement
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_FALSE(audit::pruneFile((dir.path() / "missing").string(), cutoff));
}

TEST(AuditTrail, PathsBelowLogsOnly) {
  for (const char* ok : {"logs/audit.jsonl", "logs/audit/trail.log"}) EXPECT_TRUE(service::isAllowedAuditPath(ok)) << ok;
  for (const char* bad : {"", "logs", "logs/", "/var/log/a", "audit.jsonl", "logs/../config/config.json",
                          "logs/./a", "logs//a", "./logs/a", "logsx/a", "logs/a/"}) {
    EXPECT_FALSE(service::isAllowedAuditPath(bad)) << bad;
  }
}
