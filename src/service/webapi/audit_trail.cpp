#include "service/webapi/audit_trail.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "logging/format/rfc3339.h"
#include "logging/log.h"
#include "logging/writers/background_writer.h"
#include "service/audit/audit_key.h"
#include "service/audit/audit_line.h"
#include "webserver/origin.h"

namespace service {

namespace {

// Texts from the request are cut to this many bytes in a line.
constexpr std::size_t kMaxText = 200;

std::string clip(std::string_view s) {
  if (s.size() <= kMaxText) return std::string(s);
  std::size_t n = kMaxText;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

// Appends each line to the file as one write under the file's flock.
class AuditFile : public logging::Writer {
 public:
  explicit AuditFile(std::string path) : path_(std::move(path)) {}

  std::optional<logging::Error> write(std::string_view line) override {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
    if (fd < 0) return logging::Error("audit log " + path_ + ": " + std::strerror(errno));
    std::optional<logging::Error> err;
    if (!audit::lockWithin(fd, std::chrono::seconds(2))) {
      err = logging::Error("audit log " + path_ + ": locked by another process; line dropped");
    } else {
      const ssize_t n = ::write(fd, line.data(), line.size());
      if (n < 0) {
        err = logging::Error("audit log " + path_ + ": " + std::strerror(errno));
      } else if (static_cast<std::size_t>(n) != line.size()) {
        err = logging::Error("audit log " + path_ + ": short write");
      }
    }
    ::close(fd);
    return err;
  }

 private:
  std::string path_;
};

struct Trail {
  std::once_flag once;
  std::atomic<bool> on{false};
  audit::Key key{};
  std::unique_ptr<logging::BackgroundWriter> writer;
};

Trail& trail() {
  static Trail* t = new Trail;  // outlives every thread that might still write
  return *t;
}

std::string memberValue(std::span<const json::Member> members, std::string_view key) {
  for (const json::Member& m : members) {
    if (m.key == key) return std::string(m.value);
  }
  return {};
}

}  // namespace

bool isAllowedAuditPath(std::string_view p) {
  if (!p.starts_with("logs/") || p.size() == 5 || p.back() == '/') return false;
  std::size_t at = 0;
  while (at <= p.size()) {
    std::size_t end = p.find('/', at);
    if (end == std::string_view::npos) end = p.size();
    const std::string_view part = p.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = end + 1;
  }
  return p.find('\0') == std::string_view::npos;
}

bool configureAuditTrail(std::string_view auditLog, const std::string& keyPath) {
  Trail& t = trail();
  std::call_once(t.once, [&] {
    if (auditLog.empty()) return;
    if (!isAllowedAuditPath(auditLog)) {
      logError("审计日志未开启：auditLog必须是logs/下的文件，而不是" + clip(auditLog));
      return;
    }
    auto key = audit::loadOrCreateKey(keyPath);
    if (!key) {
      logError("审计日志未开启：无法读取或创建密钥，Err=" + key.error());
      return;
    }
    t.key = *key;
    t.writer = std::make_unique<logging::BackgroundWriter>(
        std::make_unique<AuditFile>(std::string(auditLog)),
        logging::BackgroundOptions{.name = "audit " + std::string(auditLog), .capacity = 1000});
    t.on.store(true, std::memory_order_release);
    logInfo("审计日志已开启：" + std::string(auditLog));
  });
  return t.on.load(std::memory_order_acquire);
}

ReaderAudit beginReaderAudit(const webserver::RequestContext& c) {
  ReaderAudit a;
  if (!trail().on.load(std::memory_order_acquire)) return a;
  a.on = true;
  a.began = std::chrono::system_clock::now();
  a.start = std::chrono::steady_clock::now();
  a.route = clip(c.path());
  a.peer = c.remoteAddress();
  std::string origin = c.requestHeader("Origin");
  if (origin.empty()) origin = webserver::originOfUrl(c.requestHeader("Referer"));
  a.origin = clip(origin);
  return a;
}

void auditReaderOperation(const ReaderAudit& a, std::span<const json::Member> reply) {
  if (!a.on) return;
  Trail& t = trail();
  audit::Line line;
  line.time = logging::formatRfc3339Nano(a.began);
  line.route = a.route;
  line.peer = a.peer;
  line.origin = a.origin;
  line.code = reply.empty() ? "gone" : clip(memberValue(reply, "code"));
  line.durationMs = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - a.start).count());
  if (const std::string number = memberValue(reply, "cardno"); !number.empty()) {
    line.card = audit::cardDigest(t.key, number);
  }
  if (auto err = t.writer->write(audit::formatLine(line))) logError(err->text);
}

}  // namespace service
