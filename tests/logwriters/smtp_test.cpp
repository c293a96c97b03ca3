// The mail writer against a real mail server (aiosmtpd, started per test):
// STARTTLS and AUTH PLAIN with the test authority, the message as sent, no
// password to a remote server without TLS, and the run-time failures of the
// authority directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "child_process.h"
#include "fd_capture.h"
#include "listeners.h"
#include "logging/writers/background_writer.h"
#include "logging/writers/smtp_writer.h"
#include "temp_dir.h"
#include "test_certs.h"

using logging::SmtpOptions;
using logging::SmtpWriter;
using testsupport::ChildProcess;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;
using namespace std::chrono_literals;

namespace {

struct MailServer {
  std::unique_ptr<ChildProcess> proc;
  std::filesystem::path out;
  int port = 0;
};

MailServer startServer(const TempDir& tmp, const std::string& host, const logwriters_test::TestCerts* certs,
                       bool authWithoutTls = false) {
  MailServer s;
  s.out = tmp.path() / ("events-" + host + ".jsonl");
  ChildProcess::Options o;
  o.exe = "/usr/bin/python3";
  o.args = {SMTP_SERVER_SCRIPT, "--host", host, "--out", s.out.string()};
  if (certs) {
    o.args.insert(o.args.end(), {"--cert", certs->cert().string(), "--key", certs->key().string()});
  }
  if (authWithoutTls) o.args.push_back("--auth-without-tls");
  o.cwd = tmp.path();
  s.proc = std::make_unique<ChildProcess>(o);
  if (auto pos = s.proc->waitForStdout("\n", 20s)) {
    std::smatch m;
    const std::string text = s.proc->stdoutText();
    if (std::regex_search(text, m, std::regex("PORT (\\d+)"))) s.port = std::stoi(m[1]);
  }
  return s;
}

SmtpOptions options(const MailServer& s, const std::string& host) {
  SmtpOptions o;
  o.senderAddress = "service@example.org";
  o.senderName = "Card Service";
  o.host = host;
  o.port = s.port;
  o.username = "mailer";
  o.password = "pa55word";
  o.recipients = {"ops@example.org", "desk@example.org"};
  o.headers = {{"X-Priority", "1"}, {"Reply-To", "noreply@example.org"}};
  o.connectTimeout = 5s;
  o.totalTimeout = 10s;
  return o;
}

class Smtp : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(certs_.ok()); }
  TempDir tmp_;
  logwriters_test::TestCerts certs_;
};

TEST_F(Smtp, MailArrivesOverStartTlsWithPlainAuthentication) {
  auto server = startServer(tmp_, "127.0.0.1", &certs_);
  ASSERT_NE(server.port, 0) << server.proc->stderrText();
  writeFile(tmp_.path() / "ca" / "test-ca.pem", readFile(certs_.ca()));
  writeFile(tmp_.path() / "ca" / "ignored.txt", "not read");
  SmtpOptions o = options(server, "localhost");
  o.caCertDirs = {(tmp_.path() / "ca").string()};
  o.subject = "Card service alert";
  SmtpWriter w(o);
  auto err = w.write("1700000000 [Error] reader gone\n");
  ASSERT_FALSE(err) << err->text << "\n" << server.proc->stderrText();
  const std::string events = readFile(server.out);
  EXPECT_NE(events.find(R"({"event": "auth", "mechanism": "PLAIN", "tls": true, "login": "mailer", "password": "pa55word"})"),
            std::string::npos)
      << events;
  const std::string expectedData =
      "From: Card Service <service@example.org>\\r\\n"
      "Subject: Card service alert\\r\\n"
      "X-Priority: 1\\r\\n"
      "Reply-To: noreply@example.org\\r\\n"
      "\\r\\n"
      "1700000000 [Error] reader gone\\r\\n";
  EXPECT_NE(events.find(R"({"event": "mail", "tls": true, "auth": "mailer", "from": "service@example.org", )"
                        R"("to": ["ops@example.org", "desk@example.org"], "data": ")" +
                        expectedData + "\"}"),
            std::string::npos)
      << events;
}

// 127.0.0.2 is not one of the local host's names: without STARTTLS on offer,
// the mail fails before the password is sent, although the server would take it.
TEST_F(Smtp, NoPasswordInClearToAnotherHost) {
  auto server = startServer(tmp_, "127.0.0.2", nullptr, /*authWithoutTls=*/true);
  ASSERT_NE(server.port, 0) << server.proc->stderrText();
  SmtpWriter w(options(server, "127.0.0.2"));
  auto err = w.write("line\n");
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("smtp 127.0.0.2"), std::string::npos) << err->text;
  EXPECT_EQ(readFile(server.out), "");  // no AUTH, no mail
}

// To the local host the same server gets the mail, authenticated in clear.
TEST_F(Smtp, PlainAuthenticationToTheLocalHostWithoutTls) {
  auto server = startServer(tmp_, "127.0.0.1", nullptr, /*authWithoutTls=*/true);
  ASSERT_NE(server.port, 0) << server.proc->stderrText();
  SmtpWriter w(options(server, "127.0.0.1"));
  auto err = w.write("line\n");
  ASSERT_FALSE(err) << err->text;
  const std::string events = readFile(server.out);
  EXPECT_NE(events.find(R"("event": "auth", "mechanism": "PLAIN", "tls": false)"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("event": "mail", "tls": false)"), std::string::npos) << events;
}

TEST_F(Smtp, AuthorityDirectoryFailures) {
  auto server = startServer(tmp_, "127.0.0.1", &certs_);
  ASSERT_NE(server.port, 0) << server.proc->stderrText();
  const auto base = tmp_.path() / "dirs";
  std::filesystem::create_directories(base / "empty");
  writeFile(base / "nocert" / "a.pem", "-----BEGIN NOTHING-----\nabc\n-----END NOTHING-----\n");
  writeFile(base / "other" / "other.pem", readFile(certs_.otherCa()));
  writeFile(base / "unreadable" / "ca.pem", readFile(certs_.ca()));
  std::filesystem::create_symlink(base / "gone.pem", base / "unreadable" / "b.pem");
  if (::geteuid() != 0) writeFile(base / "unreadable" / "c.pem", readFile(certs_.ca()), 0);
  struct Case {
    std::string dir;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", "cannot read directory: " + (base / "missing").string() + ": No such file or directory"},
      {"empty", "invalid PEM content"},  // a directory without certificate files
      {"nocert", "invalid PEM content"},
      {"unreadable", "cannot read file: " + (base / "unreadable" / "b.pem").string() + ": No such file or directory"},
      {"other", "certificate"},  // a directory with another authority: the server is not trusted
      {"", "certificate"},       // no directory: the system's authorities do not know the test one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    SmtpOptions o = options(server, "localhost");
    if (!c.dir.empty()) o.caCertDirs = {(base / c.dir).string()};
    SmtpWriter w(o);
    auto err = w.write("line\n");
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find(c.error), std::string::npos) << err->text;
  }
  EXPECT_EQ(readFile(server.out), "");
}

// The service runs its reader tool in child processes while the logger's
// thread mails: neither the authority files being read nor the connection to
// the mail server may reach such a child. The server here greets no one, so
// the connection stays open until the time-out while every descriptor the
// process gains meanwhile is looked at.
TEST_F(Smtp, DescriptorsAreCloseOnExec) {
  auto silent = logwriters_test::StreamListener::tcp("127.0.0.1", 0, nullptr, /*answer=*/false);
  ASSERT_TRUE(silent);
  const auto ca = tmp_.path() / "ca";
  writeFile(ca / "test-ca.pem", readFile(certs_.ca()));
  for (int i = 0; i < 20; ++i) writeFile(ca / ("junk" + std::to_string(i) + ".pem"), std::string(1 << 20, 'x'));

  auto openFds = [] {
    std::set<int> fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
      ::closedir(d);
    }
    return fds;
  };
  auto isInet = [](int fd) {
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
           (sa.ss_family == AF_INET || sa.ss_family == AF_INET6);
  };
  const std::set<int> before = openFds();
  SmtpOptions o;
  o.senderAddress = "service@example.org";
  o.senderName = "Card Service";
  o.host = "127.0.0.1";
  o.port = silent->port();
  o.recipients = {"ops@example.org"};
  o.caCertDirs = {ca.string()};
  o.connectTimeout = 1500ms;
  o.totalTimeout = 1500ms;
  SmtpWriter w(o);
  std::atomic<bool> done{false};
  std::optional<logging::Error> err;
  std::thread mailer([&] {
    err = w.write("line\n");
    done = true;
  });
  std::set<std::string> inherited;
  bool sawSocket = false;
  while (!done) {
    for (int fd : openFds()) {
      if (before.count(fd)) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      char target[256] = {};
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
      if (flags < 0 || n <= 0) continue;  // closed meanwhile
      const std::string what(target, static_cast<std::size_t>(n));
      if (what.starts_with("socket:") && isInet(fd)) sawSocket = true;
      // libcurl 7.88 also makes a socket pair for its own wake-ups without
      // close-on-exec, out of our reach; it carries nothing of the mail.
      if (!(flags & FD_CLOEXEC) && (!what.starts_with("socket:") || isInet(fd)))
        inherited.insert(what.starts_with("socket:") ? "the connection" : "an authority file");
    }
  }
  mailer.join();
  EXPECT_TRUE(err);  // the server never greets
  EXPECT_TRUE(sawSocket);
  for (const auto& what : inherited) ADD_FAILURE() << "not close-on-exec: " << what;
}

}  // namespace

namespace {

// A server that refuses connections: the first mail reports the failure and
// the back-off, the mails within the back-off are dropped without a try, and
// the try after it fails quietly.
TEST(SmtpOutage, AnUnreachableServerIsTriedOncePerBackOff) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(probe);  // nothing listens there now
  SmtpOptions o;
  o.senderAddress = "a@b.c";
  o.senderName = "n";
  o.host = "127.0.0.1";
  o.port = ntohs(sa.sin_port);
  o.recipients = {"x@y.z"};
  // A back-off of a second: room for a slow machine to write "two" within it.
  o.backOff = {.first = std::chrono::seconds(1), .longest = std::chrono::seconds(1)};
  SmtpWriter w(o);
  auto first = w.write("one\n");
  ASSERT_TRUE(first);
  EXPECT_NE(first->text.find("smtp 127.0.0.1:"), std::string::npos) << first->text;
  EXPECT_NE(first->text.find("next try in 1 s"), std::string::npos) << first->text;
  EXPECT_FALSE(w.write("two\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the back-off
  EXPECT_FALSE(w.write("three\n"));  // tried, failed, not reported again
  testsupport::FdCapture err(STDERR_FILENO);
  EXPECT_FALSE(w.close());
  const std::string told = err.finish();
  EXPECT_NE(told.find("still not answering; 3 lines lost"), std::string::npos) << told;
}

}  // namespace

namespace {

using logwriters_test::StallingMailServer;
using Stage = StallingMailServer::Stage;

logging::SmtpOptions stallOptions(int port, std::chrono::milliseconds total) {
  SmtpOptions o;
  o.senderAddress = "service@example.org";
  o.senderName = "Card Service";
  o.host = "127.0.0.1";
  o.port = port;
  o.recipients = {"ops@example.org"};
  o.connectTimeout = total;
  o.totalTimeout = total;
  return o;
}

// A server that stops answering at some point of the dialogue holds one mail
// for the mail's time-out at most: not for libcurl's two-minute wait for a
// reply, neither in the transfer nor in the QUIT that cleaning up sends.
TEST(SmtpStall, EveryWaitEndsWithinTheTimeOut) {
  struct Case {
    const char* name;
    Stage silentAt;
    bool delivered;  // the server took the mail whole and said so
  };
  const Case cases[] = {
      {"silent greeting", Stage::Greeting, false},
      {"no answer to the end of the data", Stage::EndOfData, false},
      {"no answer to QUIT", Stage::Quit, true},
      {"healthy", Stage::Never, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StallingMailServer server(c.silentAt);
    SmtpWriter w(stallOptions(server.port(), 2s));
    const auto t0 = std::chrono::steady_clock::now();
    auto err = w.write("1700000000 [Error] reader gone\n");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 3500ms);
    EXPECT_EQ(!err, c.delivered) << (err ? err->text : "");
    if (c.silentAt != Stage::Greeting) {
      ASSERT_EQ(server.mails().size(), 1u);
      EXPECT_NE(server.mails()[0].find("reader gone\r\n"), std::string::npos);
    }
  }
}

// The audit's case through the configuration's shape: the mail writer behind
// its queue, a flush at exit and then the close. Together they wait one
// time-out, not one each, and the line under way is told as not delivered.
TEST(SmtpStall, FlushAndCloseTogetherWaitOneTimeOut) {
  StallingMailServer server(Stage::EndOfData);
  logging::BackgroundWriter w(std::make_unique<SmtpWriter>(stallOptions(server.port(), 2s)),
                              {.name = "smtp", .flushWait = 2s});
  testsupport::FdCapture err(STDERR_FILENO);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_FALSE(w.write("first alert\n"));
  (void)w.flush();
  (void)w.flush();
  EXPECT_FALSE(w.close());
  const auto took = std::chrono::steady_clock::now() - t0;
  const std::string told = err.finish();
  EXPECT_LT(took, 3500ms);
  EXPECT_NE(told.find("smtp 127.0.0.1:" + std::to_string(server.port())), std::string::npos) << told;
}

}  // namespace
