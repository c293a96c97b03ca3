#include "service/webapi/endpoints.h"

#include <charconv>
#include <memory>

#include "logging/log.h"

#include "logging/json_console_logger.h"
#include "service/core/exec_command.h"
#include "service/webapi/audit_trail.h"
#include "service/webapi/reader_mutex.h"
#include "service/webapi/records.h"
#include "service/webapi/reply.h"
#include "webserver/log_throttle.h"

namespace service {

ReaderMutex readerMutex;

namespace {

// A write error of the reply is the handler's result; the frame drops it.
webserver::HandlerResult toHandlerResult(const std::optional<logging::Error>& err) {
  if (!err) return std::nullopt;
  return webserver::HandlerError::other(err->text);
}

// The client went away while the tool ran for it: the run was ended, the
// reader is free again, and nobody is left to answer. A page can cancel
// reads without end: one line a second.
webserver::LogThrottle clientGoneLines;

void logClientGone(const webserver::RequestContext& c) {
  std::size_t heldBack = 0;
  if (!clientGoneLines.admit(heldBack)) return;
  logInfo("客户端已断开，读卡程序已结束: " + c.path() + " " + c.remoteAddress() +
          (heldBack != 0 ? "（上一条之后另有 " + std::to_string(heldBack) + " 次）" : ""));
}

// A person's identity record, and the SAM id, are never kept by a browser
// cache or a proxy.
void noStore(webserver::RequestContext& c) { c.setHeader("Cache-Control", "no-store"); }

webserver::HandlerResult replyBusy(const CallParams& p, webserver::RequestContext& c) {
  CardMsg busy;
  fillBusy(busy);
  return toHandlerResult(returnWebCall(p.callback, p.ie, busy.members(), c));
}

}  // namespace

std::optional<std::int64_t> parseWaitTime(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  // Parse with the sign so that the 64-bit range is exactly that of int64.
  std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return std::nullopt;
  if (value < 1 || value > 600) return std::nullopt;
  return value;
}

std::string readCommandLine(bool noPhoto, bool readOnce, std::optional<std::int64_t> waitTime) {
  std::string line(kReadCommand);
  if (noPhoto) line += " -n ";
  if (readOnce) line += " -o ";
  if (waitTime) line += " -t " + std::to_string(*waitTime);
  return line;
}

namespace {

// One reader operation: the reader lock by a single attempt (the busy reply
// when another operation holds it), then the tool's command line, made from
// the request while the lock is held, run off the loop. Its output becomes a
// Record and the reply; a client that went away gets none, and the lock is
// released on every way out. onToolFailure runs when the tool could not be run.
template <class Record, class MakeLine>
webserver::HandlerResult runReaderOperation(webserver::RequestContext& c, MakeLine makeLine,
                                            void (*onToolFailure)() = nullptr) {
  const CallParams p = parseParam(c);
  noStore(c);
  auto lock = std::make_shared<ReaderLock>(readerMutex);
  if (!lock->owns()) return replyBusy(p, c);
  ReaderAudit audit = beginReaderAudit(c);
  std::string line = makeLine(c);
  return c.continueOffLoop([p, lock, line = std::move(line), audit = std::move(audit), onToolFailure](
                               webserver::RequestContext& c) -> webserver::HandlerResult {
    const auto output = ExecCommand(line, c.stopToken());
    if (c.stopToken().stop_requested()) {
      auditReaderOperation(audit, {});
      lock->unlock();
      logClientGone(c);
      return std::nullopt;
    }
    Record record;
    if (!output) {
      fillToolFailure(record);
      if (onToolFailure) onToolFailure();
    } else {
      (void)fillFromOutput(record, *output);
    }
    auditReaderOperation(audit, record.members());
    lock->unlock();
    return toHandlerResult(returnWebCall(p.callback, p.ie, record.members(), c));
  });
}

// The SAM id's tool failure also goes to the JSON console logger; the
// runner's output is always empty on this path.
void logSamToolFailure() {
  logging::jsonConsoleLogger.error({std::string(kToolFailureMessage) + ":" + std::string()});
}

}  // namespace

webserver::HandlerResult SynReadMsg(webserver::RequestContext& c) {
  return runReaderOperation<CardMsg>(c, [](webserver::RequestContext& c) {
    const auto waitTime = parseWaitTime(c.queryValue("waitTime"));
    const bool noPhoto = !c.queryValue("NoPhoto").empty();
    const bool readOnce = !c.queryValue("readOnce").empty();
    return readCommandLine(noPhoto, readOnce, waitTime);
  });
}

webserver::HandlerResult SynGetSAMID(webserver::RequestContext& c) {
  return runReaderOperation<RetMsg>(
      c, [](webserver::RequestContext&) { return std::string(kSamCommand); }, logSamToolFailure);
}

webserver::HandlerResult SynWaitRemoved(webserver::RequestContext& c) {
  return runReaderOperation<RetMsg>(c, [](webserver::RequestContext& c) {
    const std::int64_t wait = parseWaitTime(c.queryValue("waitTime")).value_or(kRemovedDefaultWait);
    return std::string(kRemovedCommand) + std::to_string(wait);
  });
}

}  // namespace service
