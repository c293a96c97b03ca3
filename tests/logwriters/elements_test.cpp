// The configuration elements of the writers: every attribute check, as one
// table of elements that must load and elements that must not.
#include <gtest/gtest.h>

#include "logging/writers/buffered_writer.h"
#include "logging/writers/conn_writer.h"
#include "logging/writers/rolling_file_writer.h"
#include "logging/writers/smtp_writer.h"
#include "logging/config/writer_elements.h"

using logging::XmlElement;

namespace {

XmlElement el(std::string name, std::vector<std::pair<std::string, std::string>> attrs,
              std::vector<XmlElement> children = {}) {
  return XmlElement{std::move(name), std::move(attrs), std::move(children), 7};
}

std::expected<std::unique_ptr<logging::Writer>, logging::Error> build(const XmlElement& e) {
  if (e.name == "rollingfile") return logging::buildRollingFileWriter(e);
  if (e.name == "smtp") return logging::buildSmtpWriter(e);
  if (e.name == "conn") return logging::buildConnWriter(e);
  return logging::buildBufferedWriter(e, std::make_unique<logging::ConnWriter>(logging::ConnOptions{}));
}

struct Case {
  XmlElement element;
  std::string error;  // empty: loads; else a piece of the error text
};

using A = std::vector<std::pair<std::string, std::string>>;

const A kSmtp = {{"senderaddress", "a@b.c"}, {"sendername", "n"}, {"hostname", "h"},
                 {"hostport", "25"},         {"username", "u"},   {"password", "p"}};
const XmlElement kRcpt = el("recipient", {{"address", "x@y.z"}});

A with(A base, std::pair<std::string, std::string> extra) {
  for (auto& kv : base)
    if (kv.first == extra.first) {
      kv.second = extra.second;
      return base;
    }
  base.push_back(std::move(extra));
  return base;
}
A without(A base, const std::string& key) {
  std::erase_if(base, [&](const auto& kv) { return kv.first == key; });
  return base;
}

TEST(Elements, AttributeChecks) {
  const A size = {{"type", "size"}, {"filename", "logs/a.log"}, {"maxsize", "100"}};
  const A date = {{"type", "date"}, {"filename", "a.log"}, {"datepattern", "%Y"}};
  const std::vector<Case> cases = {
      // rollingfile
      {el("rollingfile", size), ""},
      {el("rollingfile", date), ""},
      {el("rollingfile", with(size, {"formatid", "f"})), ""},
      {el("rollingfile", with(size, {"maxrolls", "3"})), ""},
      {el("rollingfile", with(size, {"maxsize", "-1"})), ""},
      {el("rollingfile", with(date, {"fullname", "true"})), ""},
      {el("rollingfile", with(size, {"namemode", "prefix"})), ""},
      {el("rollingfile", with(with(size, {"archivetype", "zip"}), {"archiveexploded", "T"})), ""},
      {el("rollingfile", with(with(size, {"archivetype", "none"}), {"archivepath", ""})), ""},  // not read
      {el("rollingfile", with(with(size, {"archivetype", "none"}), {"archiveexploded", "maybe"})), ""},
      {el("rollingfile", without(size, "type")), "missing attribute \"type\""},
      {el("rollingfile", without(size, "filename")), "missing attribute \"filename\""},
      {el("rollingfile", without(size, "maxsize")), "missing attribute \"maxsize\""},
      {el("rollingfile", without(date, "datepattern")), "missing attribute \"datepattern\""},
      // The date becomes part of a roll's file name: no way out of the directory.
      {el("rollingfile", with(with(date, {"datepattern", "../../escaped-%S"}), {"namemode", "prefix"})),
       "\"datepattern\" must not contain \"/\""},
      {el("rollingfile", with(date, {"datepattern", "%Y/%m"})), "\"datepattern\" must not contain \"/\""},
      {el("rollingfile", with(size, {"type", "hourly"})), "\"type\" is \"hourly\""},
      {el("rollingfile", with(size, {"maxsize", "1k"})), "\"maxsize\" is \"1k\""},
      {el("rollingfile", with(size, {"maxrolls", "many"})), "\"maxrolls\" is \"many\""},
      {el("rollingfile", with(size, {"maxsize", "99999999999999999999"})), "\"maxsize\""},
      {el("rollingfile", with(date, {"fullname", "True"})), "\"fullname\" is \"True\""},
      {el("rollingfile", with(size, {"namemode", "suffix"})), "\"namemode\" is \"suffix\""},
      {el("rollingfile", with(size, {"archivetype", "rar"})), "\"archivetype\" is \"rar\""},
      {el("rollingfile", with(with(size, {"archivetype", "gzip"}), {"archiveexploded", "yes"})),
       "\"archiveexploded\" is \"yes\""},
      {el("rollingfile", with(with(size, {"archivetype", "zip"}), {"archivepath", ""})),
       "\"archivepath\" is empty"},
      {el("rollingfile", with(size, {"path", "x"})), "unknown attribute \"path\""},
      {el("rollingfile", size, {el("x", {})}), "unexpected child <x>"},
      // buffered (its child is built by the loader)
      {el("buffered", {{"size", "10"}}), ""},
      {el("buffered", {{"size", "10"}, {"flushperiod", "0"}, {"formatid", "f"}}), ""},
      {el("buffered", {}), "missing attribute \"size\""},
      {el("buffered", {{"size", "0"}}), "\"size\" must be above 0"},
      {el("buffered", {{"size", "-3"}}), "\"size\" must be above 0"},
      {el("buffered", {{"size", "ten"}}), "\"size\" is \"ten\""},
      {el("buffered", {{"size", "10"}, {"flushperiod", "-1"}}), "\"flushperiod\" must not be below 0"},
      {el("buffered", {{"size", "10"}, {"flushperiod", "1s"}}), "\"flushperiod\" is \"1s\""},
      {el("buffered", {{"size", "10"}, {"period", "1"}}), "unknown attribute \"period\""},
      // smtp
      {el("smtp", kSmtp, {kRcpt}), ""},
      {el("smtp", with(kSmtp, {"subject", "s"}),
          {kRcpt, el("header", {{"name", "X"}, {"value", "1"}}), el("cacertdirpath", {{"path", "ca"}})}),
       ""},
      {el("smtp", with(kSmtp, {"formatid", "f"}), {el("header", {{"name", "X"}, {"value", "1"}})}), ""},
      {el("smtp", kSmtp), "at least one"},
      {el("smtp", without(kSmtp, "password"), {kRcpt}), "missing attribute \"password\""},
      {el("smtp", without(kSmtp, "senderaddress"), {kRcpt}), "missing attribute \"senderaddress\""},
      {el("smtp", with(kSmtp, {"hostport", "smtp"}), {kRcpt}), "\"hostport\" is \"smtp\""},
      {el("smtp", with(kSmtp, {"hostport", "-25"}), {kRcpt}), "\"hostport\" is \"-25\""},
      {el("smtp", with(kSmtp, {"tls", "true"}), {kRcpt}), "unknown attribute \"tls\""},
      {el("smtp", kSmtp, {el("bcc", {{"address", "a"}})}), "unexpected child <bcc>"},
      {el("smtp", kSmtp, {el("recipient", {})}), "<recipient>: missing attribute \"address\""},
      {el("smtp", kSmtp, {el("recipient", {{"address", "a"}, {"name", "b"}})}), "unknown attribute \"name\""},
      {el("smtp", kSmtp, {el("header", {{"name", "X"}})}), "<header>: missing attribute \"value\""},
      {el("smtp", kSmtp, {el("header", {{"value", "X"}})}), "<header>: missing attribute \"name\""},
      {el("smtp", kSmtp, {el("cacertdirpath", {})}), "<cacertdirpath>: missing attribute \"path\""},
      // conn
      {el("conn", {{"net", "tcp"}, {"addr", "h:1"}}), ""},
      {el("conn", {{"net", "tcp"}, {"addr", "h:1"}, {"reconnectonmsg", "true"}, {"tls", "true"},
                   {"insecureskipverify", "false"}, {"formatid", "f"}}),
       ""},
      {el("conn", {{"net", "tcp"}, {"addr", "h:1"}, {"insecureskipverify", "nonsense"}}), ""},  // not read
      {el("conn", {{"addr", "h:1"}}), "missing attribute \"net\""},
      {el("conn", {{"net", "tcp"}}), "missing attribute \"addr\""},
      {el("conn", {{"net", "tcp"}, {"addr", "h:1"}, {"reconnectonmsg", "yes"}}), "\"reconnectonmsg\" is \"yes\""},
      {el("conn", {{"net", "tcp"}, {"addr", "h:1"}, {"tls", "1"}}), "\"tls\" is \"1\""},
      {el("conn", {{"net", "tcp"}, {"addr", "h:1"}, {"tls", "true"}, {"insecureskipverify", "TRUE"}}),
       "\"insecureskipverify\" is \"TRUE\""},
      {el("conn", {{"net", "tcp"}, {"addr", "h:1"}, {"port", "1"}}), "unknown attribute \"port\""},
  };
  for (const auto& c : cases) {
    std::string trace = "<" + c.element.name;
    for (const auto& [k, v] : c.element.attributes) trace += " " + k + "=\"" + v + "\"";
    SCOPED_TRACE(trace + ">");
    auto w = build(c.element);
    if (c.error.empty()) {
      EXPECT_TRUE(w.has_value()) << w.error().text;
      continue;
    }
    ASSERT_FALSE(w.has_value());
    EXPECT_NE(w.error().text.find(c.error), std::string::npos) << w.error().text;
    EXPECT_NE(w.error().text.find("line 7"), std::string::npos) << w.error().text;
  }
}

// The defaults reach the writers: the archive paths, the subject.
TEST(Elements, DefaultArchivePaths) {
  EXPECT_EQ(logging::defaultArchivePath(logging::ArchiveOptions::Type::Zip, true), "old");
  EXPECT_EQ(logging::defaultArchivePath(logging::ArchiveOptions::Type::Gzip, true), "old");
  EXPECT_EQ(logging::defaultArchivePath(logging::ArchiveOptions::Type::Zip, false), "log.zip");
  EXPECT_EQ(logging::defaultArchivePath(logging::ArchiveOptions::Type::Gzip, false), "log.tar.gz");
  EXPECT_EQ(logging::SmtpOptions{}.subject, "Diagnostic message from server: ");
}

}  // namespace
