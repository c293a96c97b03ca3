// The log configuration file against the logger it builds: one table of
// documents, each either refused (with the error naming the element and
// attribute) or loaded and fed one entry per level, comparing what the console
// and a file received.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "fd_capture.h"
#include "logging/log.h"
#include "logging/config/log_config.h"
#include "logging/core/logger.h"
#include "logging/config/xml_document.h"
#include "other_site.h"
#include "temp_dir.h"

namespace configtest {

// Logs the level's shortest name ("t", "d", ...) at each level.
void siteA(logging::Logger& logger) {
  // Counts from 0 up to Critical, relying on the six levels being numbered in order with Trace
  // first, as L() also does with its count of 6.
  for (int l = 0; l <= static_cast<int>(logging::LogLevel::Critical); ++l) {
    const auto level = static_cast<logging::LogLevel>(l);
    // Taken inside this function, so every entry of site A carries this file and configtest::siteA
    // as its caller, which exception patterns match against.
    logger.log(level, std::source_location::current(),
               {std::string(logging::levelShortestName(level))});
  }
}

}  // namespace configtest

namespace {

using logging::LogLevel;
using testsupport::FdCapture;
using testsupport::readFile;
using testsupport::TempDir;

// The default-format lines of site A's entries at the levels named by their
// shortest names, in order, with each time stamp replaced by "N".
std::string L(std::string_view levels) {
  // For each letter it checks all six levels and appends the line of each whose shortest name
  // starts with that letter; e.g. L("ie") gives "N [Info] i\nN [Error] e\n".
  std::string out;
  for (char c : levels) {
    for (int l = 0; l < 6; ++l) {
      const auto level = static_cast<LogLevel>(l);
      if (logging::levelShortestName(level)[0] == c)
        out += "N [" + std::string(logging::levelFullName(level)) + "] " + c + "\n";
    }
  }
  return out;
}

// The formats here print nanoseconds since the epoch, 19 digits for present dates
// (1700000000123456789 is one), so every stamp becomes N and expected texts stay fixed.
std::string stamps(std::string text) {
  // Static, so the pattern is compiled once for all rows.
  static const std::regex ns("[0-9]{19}");
  return std::regex_replace(text, ns, "N");
}

// Each search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again.
std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

struct Outcome {
  std::string error;    // empty when the document loaded
  std::string console;  // time stamps replaced by "N"
  std::string file;     // {dir}/f.log, time stamps replaced by "N"
  // Kept apart from file because a refused document must leave no file at all, which empty file
  // text alone could not show.
  bool fileExists = false;
};

// Loads `doc` ("{dir}" standing for a fresh directory), logs from site A (and
// from site B with `both`), closes the logger and collects the outputs.
Outcome load(std::string_view doc, bool both = false) {
  // Each load gets its own directory, so rows never share a log path.
  TempDir dir;
  const auto consolePath = dir.path() / "console";
  // The console writer is handed this descriptor instead of standard output, so console text can
  // be read back from a file.
  const int fd = ::open(consolePath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  Outcome o;
  {
    // {dir} is replaced before parsing, so documents can name paths inside the temporary
    // directory.
    auto logger = logging::loadLoggerFromText(replaceAll(std::string(doc), "{dir}", dir.path()),
                                              {.consoleFd = fd});
    if (!logger) {
      // An empty error text would hide which check refused the document.
      o.error = logger.error().text;
      EXPECT_FALSE(o.error.empty());
    } else {
      // Site A always logs; site B only with both, so exception rows can compare two call sites.
      // The logger is closed inside this block, before any output is read.
      configtest::siteA(**logger);
      if (both) othersite::logAll(**logger);
      (*logger)->close();
    }
  }
  ::close(fd);
  // Read by path, after the logger's scope ended and the descriptor was closed.
  o.console = stamps(readFile(consolePath));
  // Checked before readFile, so a missing file can be told from an empty one.
  o.fileExists = std::filesystem::exists(dir.path() / "f.log");
  o.file = stamps(readFile(dir.path() / "f.log"));
  return o;
}

// A document that must load, with the console text and the f.log text it should yield; file stays
// empty for documents that write no file.
struct Valid {
  std::string doc;
  std::string console;
  std::string file = "";
};

TEST(LogConfig, ValidDocuments) {
  // Format s prints the shortest level name, the message (also that name) and a semicolon with no
  // newline, so an error and a critical entry give "ee;cc;".
  const std::string kFmt = "<formats><format id=\"s\" format=\"%l%Msg;\"/></formats>";
  const Valid cases[] = {
      // Defaults: every level, one console writer, the default format.
      {"<logconfig/>", L("tdiwec")},
      {"<logconfig></logconfig>", L("tdiwec")},
      {"<logconfig type=\"sync\"/>", L("tdiwec")},
      {"<logconfig type=\"asyncloop\"/>", L("tdiwec")},
      {"<logconfig type=\"asynctimer\" asyncinterval=\"1000\"/>", L("tdiwec")},
      {"<logconfig type=\"adaptive\" mininterval=\"1\" maxinterval=\"4294967295\" "
       "critmsgcount=\"1000\"/>",
       L("tdiwec")},
      // The kind's numbers are read only for their own kind.
      {"<logconfig type=\"sync\" asyncinterval=\"x\" critmsgcount=\"0\"/>", L("tdiwec")},
      // Level filters.
      {"<logconfig minlevel=\"info\"/>", L("iwec")},
      {"<logconfig maxlevel=\"warn\"/>", L("tdiw")},
      {"<logconfig minlevel=\"debug\" maxlevel=\"error\"/>", L("diwe")},
      {"<logconfig minlevel=\"warn\" maxlevel=\"warn\"/>", L("w")},
      {"<logconfig levels=\" info , error \"/>", L("ie")},
      {"<logconfig levels=\"critical,trace,trace\"/>", L("tc")},
      {"<logconfig levels=\"off\"/>", ""},
      {"<logconfig levels=\"\t off \n\"/>", ""},
      {"<logconfig minlevel=\"off\"/>", ""},
      {"<logconfig minlevel=\"info\" levels=\"trace\"/>", L("t")},
      {"<logconfig maxlevel=\"Bogus\" levels=\"trace\"/>", L("t")},
      // Namespaces: prefixes are ignored; references are decoded.
      {"<x:logconfig xmlns:x=\"urn:x\" x:minlevel=\"error\"/>", L("ec")},
      {"<logconfig xmlns=\"urn:d\" levels=\"info&#44;error\"/>", L("ie")},
      {"<!DOCTYPE logconfig [<!ENTITY lv \"warn\">]><logconfig minlevel=\"&lv;\"/>", L("wec")},
      // Text, comments and processing instructions are ignored.
      {"<?xml version=\"1.0\"?><!-- a -->\n<logconfig minlevel=\"critical\">text<?pi x?>"
       "<outputs><!-- b --><console/>more</outputs></logconfig><!-- c -->",
       L("c")},
      // Two consoles: every line twice.
      {"<logconfig minlevel=\"error\"><outputs><console/><console/></outputs></logconfig>",
       L("eecc")},
      // A filter beside a console sees only its levels.
      {"<logconfig minlevel=\"info\"><outputs><console/><filter levels=\"error\">"
       "<file path=\"{dir}/f.log\"/></filter></outputs></logconfig>",
       L("iwec"), L("e")},
      {"<logconfig><outputs><filter levels=\"off, warn\"><console/></filter></outputs></logconfig>",
       L("w")},
      {"<logconfig><outputs><filter levels=\"off\"><console/></filter></outputs></logconfig>", ""},
      // Formats: own, inherited, predefined, overridden.
      {"<logconfig minlevel=\"error\">" + kFmt + "<outputs formatid=\"s\"><console/></outputs></logconfig>",
       "ee;cc;"},
      {"<logconfig minlevel=\"critical\"><outputs><console formatid=\"std:fast\"/>"
       "<console formatid=\"std:xml-short\"/><console formatid=\"std:json\"/></outputs></logconfig>",
       "N c c\n<t>N</t><l>c</l><m>c</m>{\"time\":N,\"lev\":\"Crt\",\"msg\":\"c\"}"},
      {"<logconfig minlevel=\"critical\"><formats><format id=\"std:fast\" format=\"own%l;\"/>"
       "</formats><outputs formatid=\"std:fast\"><console/></outputs></logconfig>",
       "ownc;"},
      {"<logconfig minlevel=\"critical\"><formats><format id=\"a\" format=\"1;\"/>"
       "<format id=\"a\" format=\"2;\"/></formats><outputs formatid=\"a\"><console/></outputs>"
       "</logconfig>",
       "2;"},
      // Direct writers of a group first, then nested groups, each in document order;
      // an element without formatid inherits its parent's.
      {"<logconfig minlevel=\"critical\">" + kFmt +
           "<outputs formatid=\"s\"><splitter formatid=\"std:fast\"><console/></splitter>"
           "<console/><filter levels=\"critical\"><console formatid=\"std:xml-short\"/></filter>"
           "<file path=\"{dir}/f.log\"/></outputs></logconfig>",
       "cc;N c c\n<t>N</t><l>c</l><m>c</m>", "cc;"},
      // buffered is a group: its line follows the direct writers of its parent
      // and comes among the nested groups in document order.
      {"<logconfig minlevel=\"critical\">" + kFmt +
           "<outputs formatid=\"s\"><buffered size=\"1\" formatid=\"std:fast\"><console/></buffered>"
           "<console/></outputs></logconfig>",
       "cc;N c c\n"},
      {"<logconfig minlevel=\"critical\">" + kFmt +
           "<outputs formatid=\"s\"><buffered size=\"1\" formatid=\"std:fast\"><console/></buffered>"
           "<splitter><console formatid=\"std:xml-short\"/></splitter><console/></outputs></logconfig>",
       "cc;N c c\n<t>N</t><l>c</l><m>c</m>"},
      // A buffer far larger than memory loads: it grows only as lines arrive.
      {"<logconfig minlevel=\"critical\"><outputs><buffered size=\"100000000000\"><console/></buffered>"
       "</outputs></logconfig>",
       L("c")},
      // The longest flush period the clock can wait.
      {"<logconfig minlevel=\"critical\"><outputs><buffered size=\"10\" flushperiod=\"4611686018427\">"
       "<console/></buffered></outputs></logconfig>",
       L("c")},
      // Only the first child of buffered is used; later output elements are checked, not built.
      {"<logconfig minlevel=\"critical\"><outputs><buffered size=\"10\"><console/>"
       "<file path=\"{dir}/f.log\"/><splitter><console/></splitter></buffered></outputs></logconfig>",
       L("c")},
      // The default format above outputs.
      {"<logconfig minlevel=\"critical\"><outputs><splitter><console/></splitter></outputs></logconfig>",
       L("c")},
      // Missing parent directories of a file are created.
      {"<logconfig levels=\"error\"><outputs><file path=\"{dir}/a/b/f.log\"/><console/></outputs>"
       "</logconfig>",
       L("e")},
  };
  // Every row must load without error; console and file are compared after stamps became N.
  for (const Valid& c : cases) {
    const Outcome o = load(c.doc);
    EXPECT_EQ(o.error, "") << c.doc;
    EXPECT_EQ(o.console, c.console) << c.doc;
    EXPECT_EQ(o.file, c.file) << c.doc;
  }
}

struct Invalid {
  std::string doc;
  std::string error;  // a piece of the error text
};

TEST(LogConfig, InvalidDocuments) {
  // Each entity expands to ten copies of the one before, seven levels over a's text, so full
  // expansion would be ten million copies of it; the loader must refuse the document instead of
  // expanding it.
  const std::string bomb =
      "<!DOCTYPE logconfig [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">"
      "<!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]><logconfig levels=\"&h;\"/>";
  // Seventy nested splitter elements around one console, deep enough to reach the nesting limit
  // the loader reports.
  std::string deep = "<logconfig><outputs>";
  for (int i = 0; i < 70; ++i) deep += "<splitter>";
  deep += "<console/>";
  for (int i = 0; i < 70; ++i) deep += "</splitter>";
  deep += "</outputs></logconfig>";

  const Invalid cases[] = {
      // File and document.
      {"", "not well-formed"},
      {"<logconfig>", "not well-formed"},
      {"<logconfig/><logconfig/>", "not well-formed"},
      {"<logconfig minlevel=\"info\" minlevel=\"error\"/>", "not well-formed"},
      {"<logconfig xmlns:a=\"urn:a\" minlevel=\"info\" a:minlevel=\"error\"/>",
       "repeats the attribute \"minlevel\""},
      {"<a:logconfig/>", "not well-formed"},  // an unbound prefix
      {"<config/>", "<config>: the root element must be <logconfig>"},
      {"<!DOCTYPE logconfig [<!ENTITY e SYSTEM \"file:///etc/hostname\">]><logconfig>&e;</logconfig>",
       "not well-formed"},
      {bomb, "not well-formed"},
      {deep, "nested deeper"},
      // Elements and attributes.
      {"<logconfig foo=\"1\"/>", "<logconfig> attribute \"foo\": not accepted"},
      {"<logconfig>\n<outputs><console/></outputs>\n<other/></logconfig>",
       "line 3: <other>: not accepted inside <logconfig>"},
      {"<logconfig><formats><format id=\"a\" format=\"x\"/></formats>"
       "<formats><format id=\"b\" format=\"x\"/></formats></logconfig>",
       "<formats>: may occur only once"},
      // Level filters.
      {"<logconfig levels=\"info\" minlevel=\"info\" maxlevel=\"error\"/>", "together with both"},
      {"<logconfig minlevel=\"Info\"/>", "attribute \"minlevel\": \"Info\" is not a level name"},
      {"<logconfig maxlevel=\"fatal\"/>", "attribute \"maxlevel\""},
      {"<logconfig minlevel=\"error\" maxlevel=\"info\"/>", "above"},
      {"<logconfig minlevel=\"off\" maxlevel=\"critical\"/>", "above"},
      {"<logconfig maxlevel=\"off\"/>", "attribute \"maxlevel\": \"off\""},
      {"<logconfig levels=\"off,info\"/>", "\"off\" together with other levels"},
      {"<logconfig levels=\"\"/>", "attribute \"levels\": \"\" is not a level name"},
      {"<logconfig levels=\"info,,error\"/>", "\"\" is not a level name"},
      {"<logconfig levels=\"info;error\"/>", "\"info;error\" is not a level name"},
      // Exceptions.
      {"<logconfig><exceptions/></logconfig>", "<exceptions>: needs at least one"},
      {"<logconfig><exceptions x=\"1\"><exception/></exceptions></logconfig>",
       "<exceptions> attribute \"x\""},
      {"<logconfig><exceptions><rule/></exceptions></logconfig>", "<rule>: not accepted"},
      {"<logconfig><exceptions><exception funcpattern=\"a-b\"/></exceptions></logconfig>",
       "<exception> attribute \"funcpattern\": the character \"-\""},
      {"<logconfig><exceptions><exception funcpattern=\"a/b\"/></exceptions></logconfig>",
       "attribute \"funcpattern\": the character \"/\""},
      {"<logconfig><exceptions><exception filepattern=\"c:x\"/></exceptions></logconfig>",
       "attribute \"filepattern\": the character \":\""},
      {"<logconfig><exceptions><exception filepattern=\"*.cpp\" levels=\"info\"/>"
       "<exception funcpattern=\"***\" filepattern=\"**.cpp\" levels=\"error\"/></exceptions></logconfig>",
       "same patterns"},
      {"<logconfig><exceptions><exception levels=\"bad\"/></exceptions></logconfig>",
       "<exception> attribute \"levels\""},
      {"<logconfig><exceptions><exception pattern=\"x\"/></exceptions></logconfig>",
       "<exception> attribute \"pattern\""},
      // Formats.
      {"<logconfig><formats/></logconfig>", "<formats>: needs at least one"},
      {"<logconfig><formats><format format=\"x\"/></formats></logconfig>", "attribute \"id\": required"},
      {"<logconfig><formats><format id=\"a\"/></formats></logconfig>", "attribute \"format\": required"},
      {"<logconfig><formats><format id=\"a\" format=\"x\" x=\"1\"/></formats></logconfig>",
       "attribute \"x\""},
      {"<logconfig><formats><style/></formats></logconfig>", "<style>: not accepted"},
      {"<logconfig><formats><format id=\"a\" format=\"abc%\"/></formats></logconfig>",
       "<format> attribute \"format\""},
      {"<logconfig><formats><format id=\"a\" format=\"%1\"/></formats></logconfig>", "attribute \"format\""},
      {"<logconfig><formats><format id=\"a\" format=\"%Nope\"/></formats></logconfig>", "attribute \"format\""},
      {"<logconfig><formats><format id=\"a\" format=\"%Date(%Y\"/></formats></logconfig>", "attribute \"format\""},
      // Outputs.
      {"<logconfig><outputs/></logconfig>", "<outputs>: needs at least one"},
      {"<logconfig><outputs id=\"x\"><console/></outputs></logconfig>", "<outputs> attribute \"id\""},
      {"<logconfig><outputs formatid=\"none\"><console/></outputs></logconfig>",
       "<outputs> attribute \"formatid\": no format is named \"none\""},
      {"<logconfig><outputs><console formatid=\"std:nope\"/></outputs></logconfig>",
       "<console> attribute \"formatid\""},
      {"<logconfig><outputs><syslog/></outputs></logconfig>", "<syslog>: not an output element"},
      {"<logconfig><outputs><splitter/></outputs></logconfig>", "<splitter>: needs at least one"},
      {"<logconfig><outputs><filter levels=\"info\"/></outputs></logconfig>", "<filter>: needs at least one"},
      {"<logconfig><outputs><filter><console/></filter></outputs></logconfig>",
       "<filter> attribute \"levels\": required"},
      {"<logconfig><outputs><filter levels=\"\"><console/></filter></outputs></logconfig>",
       "<filter> attribute \"levels\""},
      {"<logconfig><outputs><console><console/></console></outputs></logconfig>",
       "<console>: a writer takes no child"},
      {"<logconfig><outputs><console path=\"x\"/></outputs></logconfig>", "<console> attribute \"path\""},
      {"<logconfig><outputs><file/></outputs></logconfig>", "<file> attribute \"path\": required"},
      {"<logconfig><outputs><file path=\"x\"><console/></file></outputs></logconfig>",
       "<file>: a writer takes no child"},
      {"<logconfig><outputs><custom name=\"r\" data-x=\"1\"/></outputs></logconfig>",
       "<custom>: no receiver is registered under the name \"r\""},
      {"<logconfig><outputs><custom/></outputs></logconfig>", "<custom> attribute \"name\": required"},
      {"<logconfig><outputs><custom name=\"r\" x=\"1\"/></outputs></logconfig>", "<custom> attribute \"x\""},
      {"<logconfig><outputs><buffered size=\"10\"/></outputs></logconfig>", "<buffered>: needs a writer"},
      {"<logconfig><outputs><buffered size=\"10\"><splitter><console/></splitter></buffered>"
       "</outputs></logconfig>",
       "<splitter>: the first element inside <buffered> must be a writer"},
      {"<logconfig><outputs><buffered size=\"10\"><console formatid=\"std:fast\"/></buffered>"
       "</outputs></logconfig>",
       "<console> attribute \"formatid\": differs"},
      // Children that nothing accepts.
      {"<logconfig><exceptions><exception><x/></exception></exceptions></logconfig>",
       "<exception>: takes no child elements"},
      {"<logconfig><formats><format id=\"x\" format=\"y\"><z/></format></formats></logconfig>",
       "<format>: takes no child elements"},
      {"<logconfig><outputs><buffered size=\"10\"><console/><bogus/></buffered></outputs></logconfig>",
       "<bogus>: not an output element"},
      {"<logconfig><outputs><buffered size=\"10\"><console/><custom name=\"r\"/></buffered>"
       "</outputs></logconfig>",
       "<custom>: no receiver"},
      // Flush periods the clock cannot wait for.
      {"<logconfig><outputs><buffered size=\"10\" flushperiod=\"4611686018428\"><console/></buffered>"
       "</outputs></logconfig>",
       "\"flushperiod\" is above 4611686018427 ms"},
      {"<logconfig><outputs><buffered size=\"10\" flushperiod=\"9300000000000\"><console/></buffered>"
       "</outputs></logconfig>",
       "\"flushperiod\" is above"},
      {"<logconfig><outputs><buffered size=\"10\" flushperiod=\"9223372036854775\"><console/></buffered>"
       "</outputs></logconfig>",
       "\"flushperiod\" is above"},
      // The writer elements' own checks (tests/logwriters has them all).
      {"<logconfig><outputs><buffered size=\"0\"><console/></buffered></outputs></logconfig>",
       "<buffered>: attribute \"size\" must be above 0"},
      {"<logconfig><outputs><rollingfile type=\"size\" filename=\"{dir}/r.log\"/></outputs></logconfig>",
       "<rollingfile>: missing attribute \"maxsize\""},
      {"<logconfig><outputs><smtp/></outputs></logconfig>", "<smtp>: missing attribute"},
      {"<logconfig><outputs><conn net=\"tcp\" addr=\"127.0.0.1:9\" tls=\"yes\"/></outputs></logconfig>",
       "<conn>: attribute \"tls\" is \"yes\""},
      // All or nothing: a writer before the error is closed, its file never made.
      {"<logconfig><outputs><file path=\"{dir}/f.log\"/><splitter/></outputs></logconfig>", "<splitter>"},
      {"<logconfig type=\"bogus\"><outputs><file path=\"{dir}/f.log\"/></outputs></logconfig>",
       "attribute \"type\": \"bogus\""},
      // Logger kinds.
      {"<logconfig type=\"Sync\"/>", "attribute \"type\""},
      {"<logconfig type=\"asynctimer\"/>", "attribute \"asyncinterval\": required"},
      {"<logconfig type=\"asynctimer\" asyncinterval=\"0\"/>", "attribute \"asyncinterval\": must be above 0"},
      {"<logconfig type=\"asynctimer\" asyncinterval=\"-1\"/>", "attribute \"asyncinterval\""},
      {"<logconfig type=\"asynctimer\" asyncinterval=\"+5\"/>", "attribute \"asyncinterval\""},
      {"<logconfig type=\"asynctimer\" asyncinterval=\" 5\"/>", "attribute \"asyncinterval\""},
      {"<logconfig type=\"asynctimer\" asyncinterval=\"4294967296\"/>", "attribute \"asyncinterval\""},
      {"<logconfig type=\"adaptive\" maxinterval=\"9\" critmsgcount=\"5\"/>",
       "attribute \"mininterval\": required"},
      {"<logconfig type=\"adaptive\" mininterval=\"0\" maxinterval=\"9\" critmsgcount=\"5\"/>",
       "attribute \"mininterval\": must be above 0"},
      {"<logconfig type=\"adaptive\" mininterval=\"1\" maxinterval=\"9\" critmsgcount=\"0\"/>",
       "attribute \"critmsgcount\""},
      {"<logconfig type=\"adaptive\" mininterval=\"1\" maxinterval=\"9\" critmsgcount=\"1001\"/>",
       "attribute \"critmsgcount\""},
      {"<logconfig type=\"adaptive\" mininterval=\"1\" maxinterval=\"9x\" critmsgcount=\"1\"/>",
       "attribute \"maxinterval\""},
  };
  // Errors are matched by substring, so a row pins only the element, attribute or reason; the
  // console and file checks apply to every row, not just the all-or-nothing ones.
  for (const Invalid& c : cases) {
    const Outcome o = load(c.doc);
    EXPECT_NE(o.error.find(c.error), std::string::npos) << c.doc << "\n  error: " << o.error;
    EXPECT_EQ(o.console, "") << c.doc;
    EXPECT_FALSE(o.fileExists) << c.doc;
  }
}

TEST(LogConfig, ErrorsNameTheDocumentLine) {
  const Outcome o = load("<logconfig>\n  <outputs>\n    <console/>\n    <file/>\n  </outputs>\n</logconfig>");
  // The full text shows the form: the root name, the line, the element and attribute, then the
  // reason.
  EXPECT_EQ(o.error, "logconfig: line 4: <file> attribute \"path\": required but missing");
  const Outcome bad = load("<logconfig>\n\n<outputs></logconfig>");
  EXPECT_NE(bad.error.find("line 3"), std::string::npos) << bad.error;
}

TEST(LogConfig, ExceptionsDecideByCallSite) {
  // Site A is configtest.siteA in this file and logs "t".."c"; site B is
  // othersite.logAll in other_site.h and logs "Bt".."Bc".
  struct Case {
    std::string exceptions;
    std::string mainLevels;
    std::string want;  // the messages written, in order, as "%Msg "
  };
  const Case cases[] = {
      // A file pattern picks site B; its filter replaces the main one there.
      {"<exception filepattern=\"*other_site*\" minlevel=\"error\"/>", "trace",
       "t d i w e c Be Bc "},
      // An exception can let through a level the main filter rejects.
      {"<exception funcpattern=\"othersite.logAll\" levels=\"trace\"/>", "error",
       "e c Bt "},
      // Tried in document order: the first match decides alone.
      {"<exception funcpattern=\"*site*\" levels=\"info\"/>"
       "<exception filepattern=\"*other_site.h\" levels=\"critical\"/>",
       "trace", "i Bi "},
      // Runs of "*" count as one; both patterns must match the whole text.
      {"<exception funcpattern=\"config***siteA\" filepattern=\"**/tests/logging/log_config_test.cpp\" "
       "levels=\"warn\"/>",
       "error", "w Be Bc "},
      {"<exception funcpattern=\"configtest\" levels=\"warn\"/>", "error", "e c Be Bc "},
      {"<exception funcpattern=\"siteA*\" levels=\"warn\"/>", "error", "e c Be Bc "},
      {"<exception filepattern=\"log_config_test.cpp\" levels=\"warn\"/>", "error", "e c Be Bc "},
      // No level passes site A.
      {"<exception funcpattern=\"*.siteA\" levels=\"off\"/>", "trace", "Bt Bd Bi Bw Be Bc "},
  };
  for (const Case& c : cases) {
    // The main filter is a minlevel, and format m prints only the message and a space, so the
    // console text lists the messages that passed in logging order.
    const std::string doc = "<logconfig minlevel=\"" + c.mainLevels +
                            "\"><formats><format id=\"m\" format=\"%Msg \"/></formats>"
                            "<exceptions>" + c.exceptions +
                            "</exceptions><outputs formatid=\"m\"><console/></outputs></logconfig>";
    // Site A logs all six levels before site B does, which fixes the order in want.
    const Outcome o = load(doc, /*both=*/true);
    EXPECT_EQ(o.error, "") << doc;
    EXPECT_EQ(o.console, c.want) << doc;
  }
}

TEST(LogConfig, UsableLevelsJoinTheMainFilterAndEveryException) {
  // The sync kind needs no interval attributes, so only the filters matter here.
  auto logger = logging::loadLoggerFromText(
      "<logconfig type=\"sync\" minlevel=\"error\"><exceptions>"
      "<exception funcpattern=\"a\" levels=\"trace\"/><exception funcpattern=\"b\" levels=\"off\"/>"
      "</exceptions></logconfig>");
  ASSERT_TRUE(logger.has_value()) << logger.error().text;
  // The union of the main filter (Error, Critical), exception a (Trace) and exception b (none,
  // since off).
  EXPECT_EQ((*logger)->usableLevels(),
            (logging::LevelSet{LogLevel::Trace, LogLevel::Error, LogLevel::Critical}));
  auto none = logging::loadLoggerFromText("<logconfig type=\"sync\" levels=\"off\"/>");
  ASSERT_TRUE(none.has_value());
  // levels=off with no exceptions leaves the union empty.
  EXPECT_TRUE((*none)->usableLevels().empty());
}

TEST(LogConfig, PatternMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // Patterns match the whole text and know only *: an empty pattern matches only empty text, *
  // matches any run including none (a*c over ac), and *ab*ab over abxabab needs the first * to
  // reach past the first ab.
  const Case cases[] = {
      {"*", "", true},         {"*", "abc", true},        {"", "", true},
      {"", "a", false},        {"abc", "abc", true},      {"abc", "abcd", false},
      {"a*", "abc", true},     {"*c", "abc", true},       {"*b*", "abc", true},
      {"*x*", "abc", false},   {"a*c", "ac", true},       {"a*c", "abcbc", true},
      {"a*c", "abcb", false},  {"*aa", "aaa", true},      {"*ab*ab", "abxabab", true},
      {"*a*b*c*", "aXbXc", true}, {"*a*b*c*", "cba", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(logging::matchPattern(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  // Runs of * fold into one, the rule the exception rows rely on.
  EXPECT_EQ(logging::normalizePattern("a**b***"), "a*b*");
}

TEST(LogConfig, FileWriterAppendsCreatesWithModesAndRetriesAFailedOpen) {
  TempDir dir;
  // Fixes the umask at 022 so the modes checked below are known; the old mask is put back at the
  // end.
  const mode_t mask = ::umask(022);
  const auto path = dir.path() / "x" / "y" / "f.log";
  // A regular file named x makes the directory x/y impossible, so every open of the log fails
  // until x is removed.
  testsupport::writeFile(dir.path() / "x", "a file where the directory should be");
  // Loading succeeds although the path cannot be made, because the file is opened at the first
  // line.
  auto logger = logging::loadLoggerFromText(
      "<logconfig type=\"sync\"><formats><format id=\"m\" format=\"%Msg%n\"/></formats>"
      "<outputs formatid=\"m\"><file path=\"" + path.string() + "\"/></outputs></logconfig>");
  ASSERT_TRUE(logger.has_value()) << logger.error().text;

  // The first failed open is reported, later ones are not; each line retries.
  FdCapture err(STDERR_FILENO);
  (*logger)->log(LogLevel::Info, std::source_location::current(), {"lost 1"});
  (*logger)->log(LogLevel::Info, std::source_location::current(), {"lost 2"});
  // Two failed lines but one reported line: the first failure is reported, the retry on the second
  // is silent.
  const std::string reported = err.finish();
  // rfind with position 0 tests only that the report starts with this prefix; the system's reason
  // after it is not compared.
  EXPECT_EQ(reported.rfind("logging internal error: file writer: cannot open \"" + path.string() + "\": ", 0),
            0u)
      << reported;
  EXPECT_EQ(std::count(reported.begin(), reported.end(), '\n'), 1);

  // Once the obstacle is gone the next line opens the file.
  std::filesystem::remove(dir.path() / "x");
  // Content already in the file shows that the writer appends instead of truncating.
  testsupport::writeFile(path, "before\n");
  (*logger)->log(LogLevel::Info, std::source_location::current(), {"one"});
  (*logger)->log(LogLevel::Info, std::source_location::current(), {"two"});
  // With the sync kind both lines are expected in the file before close().
  EXPECT_EQ(readFile(path), "before\none\ntwo\n");
  (*logger)->close();

  // A new file and its missing parents get 0666 and 0767 less the umask.
  const auto fresh = dir.path() / "p" / "q" / "new.log";
  auto second = logging::loadLoggerFromText(
      "<logconfig type=\"sync\"><outputs><file path=\"" + fresh.string() + "\"/></outputs></logconfig>");
  ASSERT_TRUE(second.has_value());
  // Nothing under p exists after loading; directories and file appear only with the first entry.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "p")) << "opened before the first line";
  (*second)->log(LogLevel::Info, std::source_location::current(), {"x"});
  (*second)->close();
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // 0666 & ~022 is 0644 for the file.
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~022u);
  ASSERT_EQ(::stat((dir.path() / "p" / "q").c_str(), &st), 0);
  // 0767 & ~022 is 0745 for each created directory.
  EXPECT_EQ(st.st_mode & 0777, 0767u & ~022u);
  ::umask(mask);
}

TEST(LogConfig, LoadFromFile) {
  TempDir dir;
  // A missing file is reported as "cannot open".
  EXPECT_NE(logging::loadLoggerFromFile((dir.path() / "missing.xml").string()).error().text.find("cannot open"),
            std::string::npos);
  // A directory is refused; its text is not checked.
  EXPECT_FALSE(logging::loadLoggerFromFile(dir.path().string()).has_value());  // a directory
  // A FIFO in the file's place fails at once instead of waiting for a writer.
  const auto fifo = dir.path() / "fifo.xml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Loads on another thread, so an open that blocks shows up as a timeout instead of hanging the
  // test.
  auto pending = std::async(std::launch::async, [&] { return logging::loadLoggerFromFile(fifo.string()); });
  // Two seconds is the limit for a prompt refusal; quick is recorded before anything unblocks the
  // open.
  const bool quick = pending.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  if (!quick) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));  // lets a blocked open go on
  // Only returns once the load has ended, which the write-side open above makes sure of.
  auto fromFifo = pending.get();
  EXPECT_TRUE(quick);
  ASSERT_FALSE(fromFifo.has_value());
  // The refusal must name the reason, not just fail.
  EXPECT_NE(fromFifo.error().text.find("not a regular file"), std::string::npos) << fromFifo.error().text;
  testsupport::writeFile(dir.path() / "l.xml", "<logconfig type=\"sync\" minlevel=\"error\"/>");
  auto logger = logging::loadLoggerFromFile((dir.path() / "l.xml").string());
  ASSERT_TRUE(logger.has_value()) << logger.error().text;
  // kind() reflects the type attribute, sync here.
  EXPECT_EQ((*logger)->kind(), logging::LoggerKind::Sync);
  // minlevel=error leaves Error and Critical.
  EXPECT_EQ((*logger)->usableLevels(), (logging::LevelSet{LogLevel::Error, LogLevel::Critical}));
}

}  // namespace

namespace {

TEST(LogConfig, TheShippedSampleLoads) {
  // The path is built from LOGGING_TEST_DIR, so a change that breaks the sample configuration
  // fails this test.
  auto logger = logging::loadLoggerFromFile(LOGGING_TEST_DIR "/../../packaging/logconfig.sample.xml");
  ASSERT_TRUE(logger.has_value()) << logger.error().text;
  // The sample selects the asyncloop kind.
  EXPECT_EQ((*logger)->kind(), logging::LoggerKind::AsyncLoop);
  (*logger)->close();
}

}  // namespace
