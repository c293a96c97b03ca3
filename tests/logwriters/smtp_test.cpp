// The mail writer against a real mail server (aiosmtpd, started per test):
// STARTTLS and AUTH PLAIN with the test authority, the message as sent, no
// password to a remote server without TLS, and the run-time failures of the
// authority directories.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "child_process.h"
#include "logging/smtp_writer.h"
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
      {"empty", "invalid PEM file paths"},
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

}  // namespace
