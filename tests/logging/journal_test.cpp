// Console lines under the journal: when JOURNAL_STREAM names the descriptor a
// console line goes to, the line begins with its syslog priority "<N>"; with
// the variable unset, or naming another stream, the line is unchanged. Checked
// for the console writer, a configuration's console (also behind buffered) and
// the JSON console logger, each writing into a socket as the journal's is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <source_location>
#include <string>

#include "fd_capture.h"
#include "logging/base/internal_error.h"
#include "logging/base/journal_stream.h"
#include "logging/config/log_config.h"
#include "logging/core/logger.h"
#include "logging/json_console_logger.h"
#include "logging/writers/console_writer.h"

namespace {

using logging::LogLevel;

// A socket pair; the service's end is `out`, the test reads `in`.
struct Stream {
  int out = -1, in = -1;
  Stream() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    out = fds[0];
    in = fds[1];
  }
  ~Stream() {
    ::close(out);
    ::close(in);
  }
  std::string id() const {
    struct stat st {};
    EXPECT_EQ(::fstat(out, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::string read() const {
    std::string got;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(in, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// JOURNAL_STREAM for one scope.
struct JournalEnv {
  explicit JournalEnv(const std::string* value) {
    if (value) {
      ::setenv("JOURNAL_STREAM", value->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  ~JournalEnv() { ::unsetenv("JOURNAL_STREAM"); }
};

enum class Env { Unset, ThisStream, OtherStream, Garbage };

std::string envValue(Env env, const Stream& s, const Stream& other) {
  switch (env) {
    case Env::ThisStream: return s.id();
    case Env::OtherStream: return other.id();
    case Env::Garbage: return s.id() + "x";
    case Env::Unset: break;
  }
  return "";
}

TEST(Journal, ConsoleWriterMarksEveryLineWithItsPriority) {
  const std::pair<LogLevel, std::string> priorities[] = {
      {LogLevel::Trace, "<7>"}, {LogLevel::Debug, "<7>"}, {LogLevel::Info, "<6>"},
      {LogLevel::Warn, "<4>"},  {LogLevel::Error, "<3>"}, {LogLevel::Critical, "<2>"},
  };
  for (Env env : {Env::Unset, Env::ThisStream, Env::OtherStream, Env::Garbage}) {
    SCOPED_TRACE(static_cast<int>(env));
    Stream s, other;
    const std::string value = envValue(env, s, other);
    JournalEnv set(env == Env::Unset ? nullptr : &value);
    logging::ConsoleWriter w(s.out);
    std::string want;
    for (const auto& [level, prefix] : priorities) {
      ASSERT_FALSE(w.writeLine(level, "line\n"));
      want += (env == Env::ThisStream ? prefix : "") + "line\n";
    }
    // A message of two lines: each gets the mark, as the journal splits it.
    ASSERT_FALSE(w.writeLine(LogLevel::Error, "one\ntwo\n"));
    want += env == Env::ThisStream ? "<3>one\n<3>two\n" : "one\ntwo\n";
    EXPECT_EQ(s.read(), want);
  }
}

TEST(Journal, ConfiguredConsolesAlsoBehindABuffer) {
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal);
    Stream s;
    const std::string id = s.id();
    JournalEnv set(journal ? &id : nullptr);
    auto logger = logging::loadLoggerFromText(
        "<logconfig type=\"sync\"><formats><format id=\"m\" format=\"%l %Msg%n\"/></formats>"
        "<outputs formatid=\"m\"><console/><buffered size=\"4096\"><console/></buffered></outputs></logconfig>",
        {.consoleFd = s.out});
    ASSERT_TRUE(logger) << logger.error().text;
    (*logger)->log(LogLevel::Info, std::source_location::current(), {"a"});
    (*logger)->log(LogLevel::Critical, std::source_location::current(), {"b"});
    (*logger)->flush();
    const std::string p6 = journal ? "<6>" : "", p2 = journal ? "<2>" : "";
    // The direct console, then the buffered one's two lines at the flush.
    EXPECT_EQ(s.read(), p6 + "i a\n" + p2 + "c b\n" + p6 + "i a\n" + p2 + "c b\n");
    (*logger)->close();
  }
}

TEST(Journal, JsonConsoleLoggerMarksItsLines) {
  using Level = logging::JsonConsoleLogger::Level;
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal);
    Stream s;
    const std::string id = s.id();
    JournalEnv set(journal ? &id : nullptr);
    logging::JsonConsoleLogger json(false, s.out);
    json.log(Level::Error, {"e"});
    json.log(Level::Warn, {"w"});
    json.log(Level::Info, {"i"});
    const std::string got = s.read();
    // Each line: the priority in the journal, then the object with its level
    // and, last, its own message.
    const std::string p3 = journal ? "<3>" : "", p4 = journal ? "<4>" : "", p6 = journal ? "<6>" : "";
    const std::regex shape(p3 + "\\{[^\n]*\"level\":\"ERROR\"[^\n]*,\"message\":\"e\"\\}\n" +
                           p4 + "\\{[^\n]*\"level\":\"WARN\"[^\n]*,\"message\":\"w\"\\}\n" +
                           p6 + "\\{[^\n]*\"level\":\"INFO\"[^\n]*,\"message\":\"i\"\\}\n");
    EXPECT_TRUE(std::regex_match(got, shape)) << got;
  }
}

}  // namespace

namespace {

// The logging's own failures go to standard error; under the journal they
// carry the error priority, so that "journalctl -p err" finds them, one mark
// per line as the journal splits them. Not under the journal: unchanged.
TEST(Journal, InternalErrorsCarryTheErrorPriority) {
  for (bool journal : {false, true}) {
    SCOPED_TRACE(journal);
    testsupport::FdCapture err(STDERR_FILENO);
    struct stat st {};
    ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
    const std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    JournalEnv set(journal ? &id : nullptr);
    logging::reportInternalError("write app.log: No space left on device\nsecond line");
    const std::string p3 = journal ? "<3>" : "";
    EXPECT_EQ(err.finish(),
              p3 + "logging internal error: write app.log: No space left on device\n" + p3 + "second line\n");
  }
}

}  // namespace
