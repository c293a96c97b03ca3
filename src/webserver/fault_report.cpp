#include "webserver/fault_report.h"

#include <execinfo.h>

#include <cstdlib>

#include "webserver/log_throttle.h"
#include "webserver/server_output.h"

namespace webserver::detail {

namespace {

// A flood can make connections fail by the thousand (out of memory): one
// line a second.
LogThrottle connectionFaultLines;

}  // namespace

void reportHandlerFault(const std::string& client, std::string_view what) {
  std::string text = "http: handler fault serving " + client + ": ";
  text.append(what);
  text.push_back('\n');
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  if (char** symbols = ::backtrace_symbols(frames, count)) {
    for (int i = 0; i < count; ++i) {
      text.append(symbols[i]);
      text.push_back('\n');
    }
    std::free(symbols);
  }
  writeStdout(text);
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

void reportConnectionFault(const std::string& text) {
  std::size_t heldBack = 0;
  if (!connectionFaultLines.admit(heldBack)) return;
  writeServerError(heldBack == 0 ? text
                                 : text + " (" + std::to_string(heldBack) + " more since the last line)");
}

}  // namespace webserver::detail
