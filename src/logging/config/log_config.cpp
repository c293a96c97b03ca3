#include "logging/config/log_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "logging/writers/console_writer.h"
#include "logging/writers/file_writer.h"
#include "logging/core/level_filter.h"
#include "logging/format/line_format.h"
#include "logging/writers/log_files.h"
#include "logging/core/logger.h"
#include "logging/core/output.h"
#include "logging/config/writer_elements.h"
#include "logging/config/xml_document.h"

namespace logging {

namespace {

struct Predefined {
  std::string_view id;
  std::string_view text;
};

constexpr std::array<Predefined, 11> kPredefined{{
    {"std:xml-debug",
     "<time>%Ns</time><lev>%Lev</lev><msg>%Msg</msg><path>%RelFile</path><func>%Func</func>"
     "<line>%Line</line>"},
    {"std:xml-debug-short", "<t>%Ns</t><l>%l</l><m>%Msg</m><p>%RelFile</p><f>%Func</f>"},
    {"std:xml", "<time>%Ns</time><lev>%Lev</lev><msg>%Msg</msg>"},
    {"std:xml-short", "<t>%Ns</t><l>%l</l><m>%Msg</m>"},
    {"std:json-debug",
     "{\"time\":%Ns,\"lev\":\"%Lev\",\"msg\":\"%Msg\",\"path\":\"%RelFile\",\"func\":\"%Func\","
     "\"line\":\"%Line\"}"},
    {"std:json-debug-short",
     "{\"t\":%Ns,\"l\":\"%Lev\",\"m\":\"%Msg\",\"p\":\"%RelFile\",\"f\":\"%Func\"}"},
    {"std:json", "{\"time\":%Ns,\"lev\":\"%Lev\",\"msg\":\"%Msg\"}"},
    {"std:json-short", "{\"t\":%Ns,\"l\":\"%Lev\",\"m\":\"%Msg\"}"},
    {"std:debug", "[%LEVEL] %RelFile:%Func.%Line %Date %Time %Msg%n"},
    {"std:debug-short", "[%LEVEL] %Date %Time %Msg%n"},
    {"std:fast", "%Ns %l %Msg%n"},
}};

constexpr std::array<std::string_view, 7> kLevelNames{"trace", "debug", "info", "warn",
                                                      "error", "critical", "off"};

// ---- error texts ----

std::string at(const XmlElement& e) {
  return "logconfig: line " + std::to_string(e.line) + ": <" + e.name + ">";
}
std::unexpected<Error> fail(const XmlElement& e, const std::string& text) {
  return std::unexpected(Error(at(e) + ": " + text));
}
std::unexpected<Error> failAttr(const XmlElement& e, std::string_view attr, const std::string& text) {
  return std::unexpected(Error(at(e) + " attribute \"" + std::string(attr) + "\": " + text));
}
std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

using Check = std::expected<void, Error>;

Check checkAttributes(const XmlElement& e, std::initializer_list<std::string_view> allowed,
                      std::initializer_list<std::string_view> required = {}) {
  for (const auto& [key, value] : e.attributes) {
    bool ok = false;
    for (std::string_view a : allowed) ok = ok || key == a;
    if (!ok) return failAttr(e, key, "not accepted here");
  }
  for (std::string_view r : required)
    if (e.attribute(r) == nullptr) return failAttr(e, r, "required but missing");
  return {};
}

// ---- levels ----

std::optional<LogLevel> levelByName(std::string_view name) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i)
    if (kLevelNames[i] == name) return static_cast<LogLevel>(i);
  return std::nullopt;
}

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A comma-separated list of level names, blanks removed. With `offAlone`,
// "off" beside another level is an error; an "off" piece adds nothing.
std::expected<LevelSet, Error> parseLevelList(const XmlElement& e, std::string_view attr,
                                              std::string_view value, bool offAlone) {
  std::string list;
  for (char c : value)
    if (c != ' ') list += c;
  LevelSet set;
  bool off = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view piece =
        std::string_view(list).substr(start, comma == std::string::npos ? std::string::npos
                                                                        : comma - start);
    const auto level = levelByName(piece);
    if (!level) return failAttr(e, attr, quoted(piece) + " is not a level name");
    if (*level == LogLevel::Off) {
      off = true;
    } else {
      set = set | LevelSet{*level};
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (offAlone && off && !set.empty()) return failAttr(e, attr, "\"off\" together with other levels");
  return set;
}

std::expected<LevelSet, Error> levelFilterOf(const XmlElement& e) {
  const std::string* min = e.attribute("minlevel");
  const std::string* max = e.attribute("maxlevel");
  const std::string* levels = e.attribute("levels");
  if (levels && min && max)
    return fail(e, "\"levels\" together with both \"minlevel\" and \"maxlevel\"");
  if ((levels && trimmed(*levels) == "off") || (min && !max && *min == "off")) return LevelSet{};
  if (levels) return parseLevelList(e, "levels", *levels, /*offAlone=*/true);
  LogLevel lo = LogLevel::Trace, hi = LogLevel::Critical;
  if (min) {
    const auto l = levelByName(*min);
    if (!l) return failAttr(e, "minlevel", quoted(*min) + " is not a level name");
    lo = *l;
  }
  if (max) {
    const auto l = levelByName(*max);
    if (!l) return failAttr(e, "maxlevel", quoted(*max) + " is not a level name");
    if (*l == LogLevel::Off) return failAttr(e, "maxlevel", "\"off\" cannot be a bound");
    hi = *l;
  }
  if (lo > hi) return fail(e, "\"minlevel\" is above \"maxlevel\"");
  return LevelSet::range(lo, hi);
}

// ---- exceptions ----

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Check checkPattern(const XmlElement& e, std::string_view attr, std::string_view pattern,
                   std::string_view extra) {
  for (char c : pattern) {
    if (!isAsciiAlnum(c) && extra.find(c) == std::string_view::npos)
      return failAttr(e, attr, "the character " + quoted(std::string_view(&c, 1)) +
                                   " is not allowed in a pattern");
  }
  return {};
}

std::expected<std::vector<LevelException>, Error> buildExceptions(const XmlElement& list) {
  if (auto ok = checkAttributes(list, {}); !ok) return std::unexpected(ok.error());
  if (list.children.empty()) return fail(list, "needs at least one <exception>");
  std::vector<LevelException> out;
  std::set<std::pair<std::string, std::string>> seen;
  for (const XmlElement& e : list.children) {
    if (e.name != "exception") return fail(e, "not accepted inside <exceptions>");
    if (!e.children.empty()) return fail(e, "takes no child elements");
    if (auto ok = checkAttributes(e, {"funcpattern", "filepattern", "minlevel", "maxlevel", "levels"});
        !ok)
      return std::unexpected(ok.error());
    auto levels = levelFilterOf(e);
    if (!levels) return std::unexpected(levels.error());
    const std::string* func = e.attribute("funcpattern");
    const std::string* file = e.attribute("filepattern");
    const std::string funcPattern = func ? *func : "*";
    const std::string filePattern = file ? *file : "*";
    if (auto ok = checkPattern(e, "funcpattern", funcPattern, "_*."); !ok)
      return std::unexpected(ok.error());
    if (auto ok = checkPattern(e, "filepattern", filePattern, "\\/ _*."); !ok)
      return std::unexpected(ok.error());
    LevelException ex{normalizePattern(funcPattern), normalizePattern(filePattern), *levels};
    if (!seen.emplace(ex.funcPattern, ex.filePattern).second)
      return fail(e, "another <exception> has the same patterns " + quoted(ex.funcPattern) +
                         " and " + quoted(ex.filePattern));
    out.push_back(std::move(ex));
  }
  return out;
}

// ---- formats ----

class FormatTable {
 public:
  Check add(const XmlElement& list) {
    if (auto ok = checkAttributes(list, {}); !ok) return ok;
    if (list.children.empty()) return fail(list, "needs at least one <format>");
    for (const XmlElement& f : list.children) {
      if (f.name != "format") return fail(f, "not accepted inside <formats>");
      if (!f.children.empty()) return fail(f, "takes no child elements");
      if (auto ok = checkAttributes(f, {"id", "format"}, {"id", "format"}); !ok) return ok;
      auto compiled = LineFormat::compile(*f.attribute("format"));
      if (!compiled) return failAttr(f, "format", compiled.error().text);
      own_.insert_or_assign(*f.attribute("id"), std::move(*compiled));
    }
    return {};
  }

  // The format named `id`: the document's own first, then a predefined one.
  const LineFormat* find(const std::string& id) {
    if (auto it = own_.find(id); it != own_.end()) return &it->second;
    if (auto it = predefined_.find(id); it != predefined_.end()) return &it->second;
    const std::string_view* text = predefinedFormat(id);
    if (text == nullptr) return nullptr;
    auto compiled = LineFormat::compile(*text);
    if (!compiled) return nullptr;  // the predefined formats all compile
    return &predefined_.emplace(id, std::move(*compiled)).first->second;
  }

 private:
  std::map<std::string, LineFormat> own_;
  std::map<std::string, LineFormat> predefined_;
};

// ---- outputs ----

// The format an element writes with: its id ("" for the built-in default) and
// the compiled format.
struct FormatRef {
  std::string id;
  const LineFormat* format;
};

struct Builder {
  FormatTable& formats;
  const LoadOptions& options;

  std::expected<FormatRef, Error> formatOf(const XmlElement& e, const FormatRef& inherited) {
    const std::string* id = e.attribute("formatid");
    if (id == nullptr) return inherited;
    const LineFormat* f = formats.find(*id);
    if (f == nullptr) return failAttr(e, "formatid", "no format is named " + quoted(*id));
    return FormatRef{*id, f};
  }

  static bool isOutputElement(std::string_view name) {
    return isPlainWriter(name) || name == "splitter" || name == "filter" || name == "buffered" ||
           name == "custom";
  }

  static bool isPlainWriter(std::string_view name) {
    return name == "console" || name == "file" || name == "rollingfile" || name == "smtp" ||
           name == "conn";
  }

  // A writer element other than buffered, with its attributes checked.
  std::expected<std::unique_ptr<Writer>, Error> buildWriter(const XmlElement& e) {
    if (e.name == "console" || e.name == "file") {
      if (!e.children.empty()) return fail(e, "a writer takes no child elements");
      if (e.name == "console") {
        if (auto ok = checkAttributes(e, {"formatid"}); !ok) return std::unexpected(ok.error());
        return std::make_unique<ConsoleWriter>(options.consoleFd);
      }
      if (auto ok = checkAttributes(e, {"formatid", "path"}, {"path"}); !ok)
        return std::unexpected(ok.error());
      return std::make_unique<FileWriter>(*e.attribute("path"));
    }
    if (e.name == "rollingfile") return buildRollingFileWriter(e);
    if (e.name == "smtp") return buildSmtpWriter(e);
    return buildConnWriter(e);
  }

  std::expected<std::unique_ptr<Writer>, Error> buildBuffered(const XmlElement& e,
                                                              const FormatRef& format) {
    if (e.children.empty()) return fail(e, "needs a writer element inside");
    const XmlElement& first = e.children.front();
    if (!isPlainWriter(first.name))
      return fail(first, "the first element inside <buffered> must be a writer");
    if (first.attribute("formatid") != nullptr) {
      auto own = formatOf(first, format);
      if (!own) return std::unexpected(own.error());
      if (own->id != format.id)
        return failAttr(first, "formatid", "differs from the format of <buffered>");
    }
    // Only the first child is used; the others must still be output elements.
    for (std::size_t i = 1; i < e.children.size(); ++i) {
      const XmlElement& later = e.children[i];
      if (later.name == "custom")
        return fail(later, "no receiver is registered for a <custom> element");
      if (!isOutputElement(later.name)) return fail(later, "not an output element");
    }
    auto child = buildWriter(first);
    if (!child) return child;
    return buildBufferedWriter(e, std::move(*child));
  }

  // Builds the children of a group element into `into`, in document order.
  Check buildChildren(const XmlElement& group, Output& into, const FormatRef& format) {
    if (group.children.empty()) return fail(group, "needs at least one output element");
    for (const XmlElement& e : group.children) {
      if (e.name == "splitter" || e.name == "filter") {
        if (e.name == "splitter") {
          if (auto ok = checkAttributes(e, {"formatid"}); !ok) return ok;
        } else if (auto ok = checkAttributes(e, {"formatid", "levels"}, {"levels"}); !ok) {
          return ok;
        }
        auto own = formatOf(e, format);
        if (!own) return std::unexpected(own.error());
        std::optional<LevelSet> levels;
        if (e.name == "filter") {
          auto set = parseLevelList(e, "levels", *e.attribute("levels"), /*offAlone=*/false);
          if (!set) return std::unexpected(set.error());
          levels = *set;
        }
        auto nested = std::make_unique<Output>(levels);
        Output& ref = *nested;
        into.addGroup(std::move(nested));  // added first, so a failure below closes it too
        if (auto ok = buildChildren(e, ref, *own); !ok) return ok;
        continue;
      }
      if (e.name == "custom") {
        // Arguments for a receiver come as "data-" attributes.
        for (const auto& [key, value] : e.attributes) {
          if (key != "name" && key != "formatid" && !key.starts_with("data-"))
            return failAttr(e, key, "not accepted here");
        }
        if (e.attribute("name") == nullptr) return failAttr(e, "name", "required but missing");
        if (!e.children.empty()) return fail(e, "a writer takes no child elements");
        if (auto own = formatOf(e, format); !own) return std::unexpected(own.error());
        return fail(e, "no receiver is registered under the name " + quoted(*e.attribute("name")));
      }
      std::expected<std::unique_ptr<Writer>, Error> writer;
      if (e.name == "buffered") {
        auto own = formatOf(e, format);
        if (!own) return std::unexpected(own.error());
        writer = buildBuffered(e, *own);
        if (!writer) return std::unexpected(writer.error());
        // A group of its own: its line follows the parent's direct writers, and
        // it is flushed and closed with the nested groups.
        auto group = std::make_unique<Output>();
        group->addWriter(*own->format, std::move(*writer));
        into.addGroup(std::move(group));
        continue;
      }
      if (!isPlainWriter(e.name)) return fail(e, "not an output element");
      auto own = formatOf(e, format);
      if (!own) return std::unexpected(own.error());
      writer = buildWriter(e);
      if (!writer) return std::unexpected(writer.error());
      into.addWriter(*own->format, std::move(*writer));
    }
    return {};
  }
};

// ---- logger kind ----

// An unsigned decimal of at most 32 bits (widened for the range checks).
std::expected<std::uint64_t, Error> kindNumber(const XmlElement& e, std::string_view attr) {
  const std::string* v = e.attribute(attr);
  if (v == nullptr) return failAttr(e, attr, "required for this logger type");
  std::uint32_t n = 0;
  const char* end = v->data() + v->size();
  const bool digits = !v->empty() && v->find_first_not_of("0123456789") == std::string::npos;
  const auto res = std::from_chars(v->data(), end, n);
  if (!digits || res.ec != std::errc() || res.ptr != end)
    return failAttr(e, attr, quoted(*v) + " is not an unsigned 32-bit decimal number");
  return n;
}

std::expected<std::pair<LoggerKind, LoggerOptions>, Error> kindOf(const XmlElement& root) {
  const std::string* type = root.attribute("type");
  LoggerOptions o;
  if (type == nullptr || *type == "asyncloop") return std::pair{LoggerKind::AsyncLoop, o};
  if (*type == "sync") return std::pair{LoggerKind::Sync, o};
  if (*type == "asynctimer") {
    auto n = kindNumber(root, "asyncinterval");
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return failAttr(root, "asyncinterval", "must be above 0");
    o.interval = std::chrono::nanoseconds(*n);
    return std::pair{LoggerKind::AsyncTimer, o};
  }
  if (*type == "adaptive") {
    auto min = kindNumber(root, "mininterval");
    if (!min) return std::unexpected(min.error());
    auto max = kindNumber(root, "maxinterval");
    if (!max) return std::unexpected(max.error());
    auto crit = kindNumber(root, "critmsgcount");
    if (!crit) return std::unexpected(crit.error());
    if (*min == 0) return failAttr(root, "mininterval", "must be above 0");
    // A 32-bit count of nanoseconds stays below a minute; the bound is kept for
    // the day the attribute widens.
    if (*max > 60'000'000'000ULL)
      return failAttr(root, "maxinterval", "must not exceed one minute");
    if (*crit == 0 || *crit > 1000) return failAttr(root, "critmsgcount", "must be 1 to 1000");
    o.minInterval = std::chrono::nanoseconds(*min);
    o.maxInterval = std::chrono::nanoseconds(*max);
    o.critMsgCount = static_cast<std::uint32_t>(*crit);
    return std::pair{LoggerKind::Adaptive, o};
  }
  return failAttr(root, "type", quoted(*type) + " is not a logger type");
}

}  // namespace

const std::string_view* predefinedFormat(std::string_view id) {
  for (const Predefined& p : kPredefined)
    if (p.id == id) return &p.text;
  return nullptr;
}

namespace {

// Loading never throws: a failure of any kind (memory, threads) is a load error.
template <class F>
std::expected<std::shared_ptr<Logger>, Error> guarded(F&& load) {
  try {
    return load();
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("logconfig: loading failed: ") + e.what()));
  } catch (...) {
    return std::unexpected(Error("logconfig: loading failed"));
  }
}

std::expected<std::shared_ptr<Logger>, Error> buildLogger(const XmlElement& root,
                                                          const LoadOptions& options) {
  if (root.name != kConfigRootName)
    return fail(root, "the root element must be <" + std::string(kConfigRootName) + ">");
  if (auto ok = checkAttributes(root, {"minlevel", "maxlevel", "levels", "type", "asyncinterval",
                                       "mininterval", "maxinterval", "critmsgcount"});
      !ok)
    return std::unexpected(ok.error());
  const XmlElement* outputs = nullptr;
  const XmlElement* formats = nullptr;
  const XmlElement* exceptions = nullptr;
  for (const XmlElement& c : root.children) {
    const XmlElement** slot = c.name == "outputs"      ? &outputs
                              : c.name == "formats"    ? &formats
                              : c.name == "exceptions" ? &exceptions
                                                       : nullptr;
    if (slot == nullptr) return fail(c, "not accepted inside <logconfig>");
    if (*slot != nullptr) return fail(c, "may occur only once");
    *slot = &c;
  }

  auto main = levelFilterOf(root);
  if (!main) return std::unexpected(main.error());

  std::vector<LevelException> levelExceptions;
  if (exceptions) {
    auto built = buildExceptions(*exceptions);
    if (!built) return std::unexpected(built.error());
    levelExceptions = std::move(*built);
  }

  FormatTable table;
  if (formats) {
    if (auto ok = table.add(*formats); !ok) return std::unexpected(ok.error());
  }

  static const LineFormat kDefault = *LineFormat::compile(kDefaultFormat);
  const FormatRef defaultRef{"", &kDefault};
  auto tree = std::make_unique<Output>();
  if (outputs) {
    Builder b{table, options};
    Check built = checkAttributes(*outputs, {"formatid"});
    std::expected<FormatRef, Error> format = defaultRef;
    if (built) format = b.formatOf(*outputs, defaultRef);
    if (built && !format) built = std::unexpected(format.error());
    if (built) built = b.buildChildren(*outputs, *tree, *format);
    if (!built) {
      (void)tree->close();
      return std::unexpected(built.error());
    }
  } else {
    tree->addWriter(kDefault, std::make_shared<ConsoleWriter>(options.consoleFd));
  }

  auto kind = kindOf(root);
  if (!kind) {
    (void)tree->close();
    return std::unexpected(kind.error());
  }
  return std::make_shared<Logger>(kind->first, LevelFilter(*main, std::move(levelExceptions)),
                                  std::move(tree), std::move(kind->second));
}

std::expected<std::shared_ptr<Logger>, Error> loadText(std::string_view document,
                                                        const LoadOptions& options) {
  auto root = parseXmlDocument(document);
  if (!root) return std::unexpected(root.error());
  return buildLogger(*root, options);
}

std::expected<std::shared_ptr<Logger>, Error> loadPath(std::string_view path, const LoadOptions& options) {
  constexpr std::size_t kMaxSize = 16u << 20;  // far above any real configuration
  const std::string p(path);
  auto text = readWholeFile(p, kMaxSize);
  if (!text) {
    const ReadFailure& f = text.error();
    if (f.error == EFBIG) return std::unexpected(Error("logconfig: " + quoted(p) + " is larger than 16 MiB"));
    if (f.notRegular) return std::unexpected(Error("logconfig: " + quoted(p) + " is not a regular file"));
    return std::unexpected(Error("logconfig: cannot " + std::string(f.opening ? "open " : "read ") + quoted(p) +
                                 ": " + std::strerror(f.error)));
  }
  return loadText(*text, options);
}

}  // namespace

std::expected<std::shared_ptr<Logger>, Error> buildLoggerFromXml(const XmlElement& root,
                                                                 const LoadOptions& options) {
  return guarded([&] { return buildLogger(root, options); });
}

std::expected<std::shared_ptr<Logger>, Error> loadLoggerFromText(std::string_view document,
                                                                 const LoadOptions& options) {
  return guarded([&] { return loadText(document, options); });
}

std::expected<std::shared_ptr<Logger>, Error> loadLoggerFromPath(std::string_view path,
                                                                 const LoadOptions& options) {
  return guarded([&] { return loadPath(path, options); });
}

}  // namespace logging
