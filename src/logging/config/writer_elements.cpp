#include "logging/config/writer_elements.h"

#include <charconv>
#include <initializer_list>
#include <string>
#include <string_view>

#include "logging/writers/background_writer.h"
#include "logging/writers/buffered_writer.h"
#include "logging/writers/conn_writer.h"
#include "logging/writers/rolling_file_writer.h"
#include "logging/writers/smtp_writer.h"

namespace logging {

namespace {

// The line is where the element starts, not where the bad attribute sits. The result converts to
// any std::expected whose error type is Error, so builders return it directly.
std::unexpected<Error> loadError(const XmlElement& e, std::string_view text) {
  return std::unexpected(
      Error("logconfig: line " + std::to_string(e.line) + ": <" + e.name + ">: " + std::string(text)));
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Fails on the first attribute of `e` outside `known`.
std::optional<Error> checkAttributes(const XmlElement& e, std::initializer_list<std::string_view> known) {
  // A repeated key cannot reach here because the parser already rejects a repeated local name, so
  // the first unknown key in document order is the one reported.
  for (const auto& [k, v] : e.attributes) {
    bool ok = false;
    for (auto n : known) ok = ok || k == n;
    // `.error()` unwraps the message, so helper results can be tested as optionals and rewrapped
    // by the caller.
    if (!ok) return loadError(e, "unknown attribute " + quoted(k)).error();
  }
  return std::nullopt;
}

// A signed decimal of 64 bits, with an optional sign.
std::optional<std::int64_t> parseInt(std::string_view s) {
  // One leading plus is dropped because std::from_chars accepts a minus sign but not a plus. So
  // "+42" gives 42, "++42" is refused by the next check, and "-7" is left to from_chars.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text or a value beyond 64 bits fails: "12kb" stops at "k", and "99999999999999999999"
  // reports out of range.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Used where only the exact lowercase words are allowed, unlike parseBoolForms, which also accepts
// 1, t, T, TRUE and True, and the matching false forms.
std::optional<bool> parseTrueFalse(std::string_view s) {
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

std::optional<bool> parseBoolForms(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Reads the optional attribute `key` through `parse` into `out`; an error names
// the attribute and its value.
template <typename T, typename Parse>
std::optional<Error> readAttr(const XmlElement& e, std::string_view key, Parse parse, T& out,
                              std::string_view expected) {
  const std::string* v = e.attribute(key);
  // An absent attribute leaves `out` untouched, so the default already set in the options struct
  // stays.
  if (v == nullptr) return std::nullopt;
  auto parsed = parse(*v);
  if (!parsed)
    return loadError(e, "attribute " + quoted(key) + " is " + quoted(*v) + ", expected " +
                            std::string(expected))
        .error();
  out = *parsed;
  return std::nullopt;
}

// Fails on the first of `keys` that `e` lacks.
std::optional<Error> requireAttrs(const XmlElement& e, std::initializer_list<std::string_view> keys) {
  // Keys are checked in the order given, so when both are missing, "type" is reported before
  // "filename".
  for (auto key : keys)
    if (e.attribute(key) == nullptr) return loadError(e, "missing attribute " + quoted(key)).error();
  return std::nullopt;
}

std::optional<Error> noChildren(const XmlElement& e) {
  // Only the first child is named, with its own line, which differs from the element's line in the
  // message prefix.
  if (!e.children.empty())
    return loadError(e, "unexpected child <" + e.children.front().name + "> at line " +
                            std::to_string(e.children.front().line))
        .error();
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<Writer>, Error> buildRollingFileWriter(const XmlElement& e) {
  // "formatid" is accepted here and never read; it is handled outside this builder.
  if (auto err = checkAttributes(e, {"type", "filename", "formatid", "maxsize", "datepattern", "maxrolls",
                                     "fullname", "namemode", "archivetype", "archiveexploded",
                                     "archivepath"}))
    return std::unexpected(*err);
  if (auto err = noChildren(e)) return std::unexpected(*err);
  RollingFileOptions o;
  // This runs after the attribute-name scan, so a misspelt "tpye" is reported as unknown rather
  // than "type" as missing.
  if (auto err = requireAttrs(e, {"type", "filename"})) return std::unexpected(*err);
  const std::string& type = *e.attribute("type");
  if (type == "size") {
    o.kind = RollingFileOptions::Kind::Size;
    // For type "size", maxsize must be present; for "date", maxsize is still parsed below if it is
    // given.
    if (auto err = requireAttrs(e, {"maxsize"})) return std::unexpected(*err);
  } else if (type == "date") {
    o.kind = RollingFileOptions::Kind::Date;
    if (auto err = requireAttrs(e, {"datepattern"})) return std::unexpected(*err);
    o.datePattern = *e.attribute("datepattern");
    // The rendered date becomes part of a file name in the writer's directory.
    if (o.datePattern.find('/') != std::string::npos)
      return loadError(e, "attribute \"datepattern\" must not contain \"/\"");
  } else {
    return loadError(e, "attribute \"type\" is " + quoted(type) + ", expected \"size\" or \"date\"");
  }
  o.fileName = *e.attribute("filename");
  // No range is checked here: "-1" is stored as -1.
  if (auto err = readAttr(e, "maxsize", parseInt, o.maxSize, "a decimal number")) return std::unexpected(*err);
  if (auto err = readAttr(e, "maxrolls", parseInt, o.maxRolls, "a decimal number")) return std::unexpected(*err);
  if (auto err = readAttr(e, "fullname", parseTrueFalse, o.fullName, "\"true\" or \"false\""))
    return std::unexpected(*err);
  auto nameMode = [](std::string_view s) -> std::optional<RollingFileOptions::NameMode> {
    if (s == "postfix") return RollingFileOptions::NameMode::Postfix;
    if (s == "prefix") return RollingFileOptions::NameMode::Prefix;
    return std::nullopt;
  };
  if (auto err = readAttr(e, "namemode", nameMode, o.nameMode, "\"postfix\" or \"prefix\""))
    return std::unexpected(*err);
  auto archiveType = [](std::string_view s) -> std::optional<ArchiveOptions::Type> {
    if (s == "none") return ArchiveOptions::Type::None;
    if (s == "zip") return ArchiveOptions::Type::Zip;
    if (s == "gzip") return ArchiveOptions::Type::Gzip;
    return std::nullopt;
  };
  if (auto err = readAttr(e, "archivetype", archiveType, o.archive.type, "\"none\", \"zip\" or \"gzip\""))
    return std::unexpected(*err);
  // With archivetype absent or "none", archiveexploded and archivepath are never parsed, so any
  // value in them passes.
  if (o.archive.type != ArchiveOptions::Type::None) {
    // This is read before the default path is chosen, because defaultArchivePath takes the
    // exploded flag.
    if (auto err = readAttr(e, "archiveexploded", parseBoolForms, o.archive.exploded, "a boolean"))
      return std::unexpected(*err);
    if (const std::string* path = e.attribute("archivepath")) {
      // An explicitly empty path is refused rather than replaced; the default applies only when
      // the attribute is absent.
      if (path->empty()) return loadError(e, "attribute \"archivepath\" is empty");
      o.archive.path = *path;
    } else {
      o.archive.path = defaultArchivePath(o.archive.type, o.archive.exploded);
    }
  }
  return std::make_unique<RollingFileWriter>(std::move(o));
}

std::expected<std::unique_ptr<Writer>, Error> buildBufferedWriter(const XmlElement& e,
                                                                  std::unique_ptr<Writer> child) {
  // There is no noChildren check, because a buffered element's children are the writers it wraps,
  // built outside and passed in as `child`.
  if (auto err = checkAttributes(e, {"formatid", "size", "flushperiod"})) return std::unexpected(*err);
  if (auto err = requireAttrs(e, {"size"})) return std::unexpected(*err);
  std::int64_t size = 0, period = 0;
  if (auto err = readAttr(e, "size", parseInt, size, "a decimal number")) return std::unexpected(*err);
  // Zero and negatives are refused here, before the cast to size_t below, so the size can never
  // wrap to a huge value.
  if (size <= 0) return loadError(e, "attribute \"size\" must be above 0");
  // When flushperiod is absent, the period stays 0.
  if (auto err = readAttr(e, "flushperiod", parseInt, period, "a decimal number")) return std::unexpected(*err);
  if (period < 0) return loadError(e, "attribute \"flushperiod\" must not be below 0");
  // The check is done in milliseconds before conversion, so both 0 and exactly
  // kMaxFlushPeriod.count() are accepted.
  if (period > kMaxFlushPeriod.count())
    return loadError(e, "attribute \"flushperiod\" is above " + std::to_string(kMaxFlushPeriod.count()) +
                            " ms, longer than the clock can wait");
  // Attribute errors are reported before a missing child, so a document with both problems names
  // the attribute first.
  if (!child) return loadError(e, "no writer to buffer");
  BufferedOptions o;
  o.size = static_cast<std::size_t>(size);
  o.flushPeriod = std::chrono::milliseconds(period);
  return std::make_unique<BufferedWriter>(o, std::move(child));
}

std::expected<std::unique_ptr<Writer>, Error> buildSmtpWriter(const XmlElement& e) {
  if (auto err = checkAttributes(e, {"formatid", "senderaddress", "sendername", "hostname", "hostport",
                                     "username", "password", "subject"}))
    return std::unexpected(*err);
  // subject is the only optional attribute; without it, the SmtpOptions default subject stays.
  if (auto err = requireAttrs(e, {"senderaddress", "sendername", "hostname", "hostport", "username", "password"}))
    return std::unexpected(*err);
  SmtpOptions o;
  o.senderAddress = *e.attribute("senderaddress");
  o.senderName = *e.attribute("sendername");
  o.host = *e.attribute("hostname");
  o.username = *e.attribute("username");
  o.password = *e.attribute("password");
  if (const std::string* s = e.attribute("subject")) o.subject = *s;
  const std::string& port = *e.attribute("hostport");
  int portValue = 0;
  // The port is parsed straight into int, so std::from_chars refuses "+25" and values beyond int.
  // The explicit checks then refuse an empty string, a leading minus (which from_chars would
  // accept) and trailing text such as "25x".
  const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portValue);
  if (port.empty() || port.front() == '-' || ec != std::errc() || p != port.data() + port.size())
    return loadError(e, "attribute \"hostport\" is " + quoted(port) + ", expected a decimal integer");
  o.port = portValue;
  // An element without children fails here, before the loop, which on its own would accept an
  // empty list.
  if (e.children.empty()) return loadError(e, "needs at least one <recipient>, <header> or <cacertdirpath>");
  for (const XmlElement& c : e.children) {
    // Children of smtp are leaves: an element nested inside a recipient fails even when the
    // recipient is otherwise valid.
    if (auto err = noChildren(c)) return std::unexpected(*err);
    if (c.name == "recipient") {
      if (auto err = checkAttributes(c, {"address"})) return std::unexpected(*err);
      if (auto err = requireAttrs(c, {"address"})) return std::unexpected(*err);
      o.recipients.push_back(*c.attribute("address"));
    } else if (c.name == "header") {
      if (auto err = checkAttributes(c, {"name", "value"})) return std::unexpected(*err);
      if (auto err = requireAttrs(c, {"name", "value"})) return std::unexpected(*err);
      o.headers.emplace_back(*c.attribute("name"), *c.attribute("value"));
    } else if (c.name == "cacertdirpath") {
      if (auto err = checkAttributes(c, {"path"})) return std::unexpected(*err);
      if (auto err = requireAttrs(c, {"path"})) return std::unexpected(*err);
      o.caCertDirs.push_back(*c.attribute("path"));
    } else {
      // The error carries the smtp element's line in its prefix, with the child's own line
      // appended.
      return loadError(e, "unexpected child <" + c.name + "> at line " + std::to_string(c.line));
    }
  }
  // The name and the wait are taken before `o` is moved into the SmtpWriter, so they come from the
  // filled options.
  const std::string name = "smtp " + o.host + ":" + std::to_string(o.port);
  // totalTimeout is never set from the document, so the background flush waits for the SmtpOptions
  // default.
  const auto wait = o.totalTimeout;
  return std::make_unique<BackgroundWriter>(std::make_unique<SmtpWriter>(std::move(o)),
                                            BackgroundOptions{.name = name, .flushWait = wait});
}

std::expected<std::unique_ptr<Writer>, Error> buildConnWriter(const XmlElement& e) {
  if (auto err = checkAttributes(e, {"formatid", "net", "addr", "reconnectonmsg", "tls", "insecureskipverify"}))
    return std::unexpected(*err);
  if (auto err = noChildren(e)) return std::unexpected(*err);
  if (auto err = requireAttrs(e, {"net", "addr"})) return std::unexpected(*err);
  ConnOptions o;
  o.net = *e.attribute("net");
  o.addr = *e.attribute("addr");
  const std::string_view tf = "\"true\" or \"false\"";
  if (auto err = readAttr(e, "reconnectonmsg", parseTrueFalse, o.reconnectOnMsg, tf)) return std::unexpected(*err);
  if (auto err = readAttr(e, "tls", parseTrueFalse, o.tls, tf)) return std::unexpected(*err);
  // insecureskipverify is parsed only when tls is "true"; otherwise it passes the name check and
  // is ignored.
  if (o.tls) {
    if (auto err = readAttr(e, "insecureskipverify", parseTrueFalse, o.insecureSkipVerify, tf))
      return std::unexpected(*err);
  }
  const std::string name = "conn " + o.net + " " + o.addr;
  // The flush wait covers one connect and one write: the sum of the two timeouts that ConnOptions
  // holds.
  const auto wait = o.connectTimeout + o.writeTimeout;
  return std::make_unique<BackgroundWriter>(std::make_unique<ConnWriter>(std::move(o)),
                                            BackgroundOptions{.name = name, .flushWait = wait});
}

}  // namespace logging
