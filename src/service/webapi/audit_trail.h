// The audit trail: "which page read whose card, and when". Off unless
// config.json names a file below logs/ in "auditLog".
//
// configureAuditTrail (once per process; later calls keep the first
// outcome): checks the path (relative, below "logs/", no "." or ".."
// components), loads or creates the key (config/audit.key, see audit_key.h)
// and starts the writer. A path that is not allowed, or a key that cannot be
// had, logs one Error line and leaves the trail off; the service serves on.
//
// A reader operation joins with two calls: beginReaderAudit when it has taken
// the reader (on whatever thread; cheap, nothing when the trail is off), and
// auditReaderOperation with the reply's members (or none when the client went
// away) once the reply record is final. The line (audit_line.h) takes the
// reply's "code" and, when there is a non-empty "cardno", its digest.
//
// Writing: the line goes to a bounded queue (BackgroundWriter, 1,000 lines;
// beyond that lines are dropped and counted, as the log writers do) and a
// thread of its own appends it: the file opened for appending (created 0640),
// an exclusive flock tried for at most 2 s, one write() of the whole line, and
// closed again, so that corvellewebapi-audit can prune it in place and a
// rotation by rename takes effect at the next line. No caller ever waits for
// the file.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "json/json_writer.h"
#include "webserver/request_context.h"

namespace service {

inline constexpr std::string_view kAuditKeyPath = "config/audit.key";

// Returns whether the trail is on afterwards. keyPath is for tests.
bool configureAuditTrail(std::string_view auditLog, const std::string& keyPath = std::string(kAuditKeyPath));
// Whether auditLog is a path the trail may write: below logs/, no ".." or ".".
bool isAllowedAuditPath(std::string_view auditLog);

struct ReaderAudit {
  bool on = false;
  std::chrono::system_clock::time_point began;
  std::chrono::steady_clock::time_point start;
  std::string route, peer, origin;
};

ReaderAudit beginReaderAudit(const webserver::RequestContext& c);
// reply: the members of the reply record; empty when no reply went out.
void auditReaderOperation(const ReaderAudit& audit, std::span<const json::Member> reply);

}  // namespace service
