// One line of the audit trail: a compact JSON object of text members, in this
// order, and a line feed:
//   "time"       when the operation began, RFC 3339 in local time
//   "route"      the request path, e.g. "/api/ReadMsg"
//   "peer"       the client's address and port
//   "origin"     the request's Origin, else the origin of its Referer, else ""
//   "code"       the reply's "code" ("0", "-6", "-1", the tool's own codes),
//                or "gone" when the client went away and got no reply
//   "durationMs" milliseconds from taking the reader to the reply
//   "card"       the card digest (audit_key.h); only when a card number was read
// Never the card number, a name or an image.
//
// parseLine reads such a line back (empty members for what it lacks; nothing
// when the line is no JSON object). parseRfc3339 gives the instant of a
// "time" value (fraction and offset honoured), nothing when it is malformed.
//
// pruneFile drops the lines whose time lies before `cutoff`, rewriting the
// file in place under an exclusive flock (the service takes the same lock for
// each line it appends, so no line is lost or split); lines whose time cannot
// be read are kept. The file keeps its owner and mode.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace audit {

struct Line {
  std::string time, route, peer, origin, code, durationMs, card;
};

std::string formatLine(const Line& line);  // with the line feed
std::optional<Line> parseLine(std::string_view text);
std::optional<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

struct PruneResult {
  std::size_t kept = 0;
  std::size_t removed = 0;
};
std::expected<PruneResult, std::string> pruneFile(const std::string& path, std::chrono::system_clock::time_point cutoff);

// Takes an exclusive flock on fd, trying for at most `wait`.
bool lockWithin(int fd, std::chrono::milliseconds wait);

}  // namespace audit
