#include "service/audit/audit_line.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace audit {

namespace {

std::string errnoText(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Digits text[at, at + n) as a number, or -1.
int digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::string formatLine(const Line& l) {
  std::array<json::Member, 7> members{{{"time", l.time},
                                       {"route", l.route},
                                       {"peer", l.peer},
                                       {"origin", l.origin},
                                       {"code", l.code},
                                       {"durationMs", l.durationMs},
                                       {"card", l.card}}};
  const std::size_t count = l.card.empty() ? 6 : 7;
  std::string out;
  json::appendStringObject(out, std::span(members.data(), count), false);
  out += '\n';
  return out;
}

std::optional<Line> parseLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (!text.starts_with('{')) return std::nullopt;
  Line l;
  const std::array<json::StringField, 7> fields{{{"time", &l.time},
                                                 {"route", &l.route},
                                                 {"peer", &l.peer},
                                                 {"origin", &l.origin},
                                                 {"code", &l.code},
                                                 {"durationMs", &l.durationMs},
                                                 {"card", &l.card}}};
  auto decoded = json::decodeStringFields(text, fields);
  if (!decoded && decoded.error().kind == json::DecodeError::Kind::Syntax) return std::nullopt;
  return l;
}

std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  const int year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  const int hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::chrono::nanoseconds fraction{0};
  if (at < t.size() && t[at] == '.') {
    ++at;
    long long ns = 0;
    int n = 0;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
      if (n < 9) ns = ns * 10 + (t[at] - '0'), ++n;
      ++at;
    }
    if (n == 0) return std::nullopt;
    while (n++ < 9) ns *= 10;
    fraction = std::chrono::nanoseconds(ns);
  }
  int offsetMinutes = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
    offsetMinutes = 0;
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    const int oh = digits(t, at + 1, 2), om = digits(t, at + 4, 2);
    if (oh < 0 || om < 0) return std::nullopt;
    offsetMinutes = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t utc = ::timegm(&tm);
  return std::chrono::system_clock::from_time_t(utc) - std::chrono::minutes(offsetMinutes) +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(fraction);
}

bool lockWithin(int fd, std::chrono::milliseconds wait) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<PruneResult, std::string> pruneFile(const std::string& path, std::chrono::system_clock::time_point cutoff) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errnoText("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!lockWithin(fd, std::chrono::seconds(10))) return std::unexpected("lock " + path + ": the file stays locked");

  std::string text;
  std::array<char, 65536> buf{};
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errnoText("read", path, errno));
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }

  PruneResult r;
  std::string kept;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + at, end - at);
    at = end;
    const auto parsed = parseLine(line);
    const auto when = parsed ? parseRfc3339(parsed->time) : std::nullopt;
    if (when && *when < cutoff) {
      ++r.removed;
    } else {
      ++r.kept;
      kept.append(line);
    }
  }
  if (r.removed == 0) return r;
  std::size_t done = 0;
  while (done < kept.size()) {
    const ssize_t n = ::pwrite(fd, kept.data() + done, kept.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(errnoText("write", path, n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(kept.size())) != 0) return std::unexpected(errnoText("truncate", path, errno));
  (void)::fsync(fd);
  return r;
}

}  // namespace audit
