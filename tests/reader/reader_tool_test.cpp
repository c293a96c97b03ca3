// The reader tool a.out, run as the service runs it: "cd ./reader/ && ./a.out
// ..." through /bin/bash from a temporary installation directory that holds
// a copy of the tool in reader/.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base64_decode.h"
#include "card_keys.h"
#include "record_check.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace readertest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::kCardKeys;
using testsupport::kResultKeys;
using testsupport::readFile;
using testsupport::writeFile;

constexpr const char* kVersion = "corvelle-reader " CORVELLE_VERSION;
const Env kSim = {{"CORVELLE_READER_SIM", "1"}};

Env withSim(Env extra) {
  extra.insert(extra.begin(), kSim.begin(), kSim.end());
  return extra;
}

class ReaderTool : public ::testing::Test {
 protected:
  fs::path reader() const { return install_.reader(); }

  // Writes the simulator's knob file; empty text removes it.
  void setConf(const std::string& conf) const {
    if (conf.empty())
      fs::remove(reader() / "simulator.conf");
    else
      writeFile(reader() / "simulator.conf", conf);
  }

  RunResult tool(const std::string& args, const Env& env = {}, bool join = false) const {
    return install_.run(args, env, join);
  }

  Record card(const std::string& args, const Env& env = kSim) const {
    RunResult r = tool(args, env);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    EXPECT_EQ(r.err, "") << args;
    Record values;
    EXPECT_TRUE(parseRecord(r.out, kCardKeys, &values)) << args;
    if (values["code"] != "0") {
      EXPECT_NE(values["errmsg"], "") << args << " code " << values["code"];  // says why
    }
    return values;
  }

  ToolInstall install_{CORVELLE_READER_TOOL};
};

// True when text has the shape of pattern, where '9' stands for any digit
// and 'X' for a digit or the letter X; other characters stand for themselves.
bool hasShape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '9' ? !digit : pattern[i] == 'X' ? !(digit || text[i] == 'X')
                                                       : text[i] != pattern[i])
      return false;
  }
  return true;
}

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

TEST_F(ReaderTool, VersionIsOneLineWithoutLineFeed) {
  for (const Env& env : {Env{}, kSim}) {
    RunResult r = tool(" -v", env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "");
  }
}

// Every line the service sends, with the words the tool must receive.
TEST_F(ReaderTool, ServiceCommandLinesGiveTheirRecords) {
  struct Case {
    std::string args;
    std::string words;  // as recorded in the args file
    bool card;
    bool photo;
  } cases[] = {
      {" -w ", R"(["-w"])", true, true},
      {" -w  -n ", R"(["-w","-n"])", true, false},
      {" -w  -o ", R"(["-w","-o"])", true, true},
      {" -w  -t 2", R"(["-w","-t","2"])", true, true},
      {" -w  -n  -o  -t 5", R"(["-w","-n","-o","-t","5"])", true, false},
      {" -d ", R"(["-d"])", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    fs::remove(reader() / "card.read");  // -o must find a card not yet read
    fs::remove(reader() / "args.log");
    RunResult r = tool(c.args, withSim({{"CORVELLE_SIM_ARGS_FILE", "args.log"}}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(reader() / "args.log"), c.words + "\n");
    Record v;
    ASSERT_TRUE(parseRecord(r.out, c.card ? std::span(kCardKeys) : kResultKeys, &v));
    EXPECT_EQ(v["code"], "0");
    EXPECT_EQ(v["retcode"], "0x90");
    EXPECT_EQ(v["errmsg"], "");
    if (c.card) {
      EXPECT_EQ(v["name"], "林样例");
      EXPECT_EQ(v["cardno"].size(), 18u);
      EXPECT_EQ(v["photobase64"].empty(), !c.photo);
      EXPECT_GT(v["frontImg"].size(), 100000u);
      EXPECT_GT(v["backImg"].size(), 100000u);
    } else {
      EXPECT_TRUE(hasShape(v["retmsg"], "99.99-99999999-9999999999-9999999999"))
          << v["retmsg"];
    }
  }
}

TEST_F(ReaderTool, NoPhotoEmptiesThePhotoAndNothingElse) {
  Record full = card(" -w ");
  Record noPhoto = card(" -w  -n ");
  ASSERT_FALSE(full["photobase64"].empty());
  EXPECT_EQ(noPhoto["photobase64"], "");
  for (std::string_view key : kCardKeys) {
    if (key != "photobase64") {
      EXPECT_EQ(full[std::string(key)], noPhoto[std::string(key)]) << key;
    }
  }
}

TEST_F(ReaderTool, ImagesAreBmpFilesOfTheDocumentedSize) {
  Record v = card(" -w ");
  struct {
    const char* key;
    uint32_t width, height;
  } images[] = {{"photobase64", 102, 126}, {"frontImg", 428, 270}, {"backImg", 428, 270}};
  for (const auto& img : images) {
    SCOPED_TRACE(img.key);
    std::string bmp = base64Decode(v[img.key]);
    ASSERT_GT(bmp.size(), 54u);
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    EXPECT_EQ(le32(bmp, 2), bmp.size());
    EXPECT_EQ(le32(bmp, 18), img.width);
    EXPECT_EQ(le32(bmp, 22), img.height);
    EXPECT_EQ(bmp[28], 24);  // bits per pixel
    uint32_t row = (img.width * 3 + 3) / 4 * 4;
    EXPECT_EQ(bmp.size(), le32(bmp, 10) + row * img.height);
  }
}

// The card faces follow reader.conf, which the simulator reads as a reader
// would: composed by default, left out on request, empty with the reason
// when the font is missing; the card is read in every case.
TEST_F(ReaderTool, CardFacesFollowReaderConf) {
  struct {
    const char* conf;
    bool faces;
    const char* errmsg;  // expected in errmsg; "" for an empty errmsg
  } cases[] = {
      {"", true, ""},
      {"card_images = yes\n", true, ""},
      {"card_images = no\n", false, ""},
      {"card_font = /nonexistent/fonts/card.ttf\n", false, "/nonexistent/fonts/card.ttf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    writeFile(reader() / "reader.conf", c.conf);
    Record v = card(" -w ");
    EXPECT_EQ(v["code"], "0");
    EXPECT_EQ(v["name"], "林样例");
    EXPECT_FALSE(v["photobase64"].empty());
    EXPECT_EQ(v["frontImg"].empty(), !c.faces);
    EXPECT_EQ(v["backImg"].empty(), !c.faces);
    if (*c.errmsg) {
      EXPECT_NE(v["errmsg"].find("卡面图像未生成"), std::string::npos) << v["errmsg"];
      EXPECT_NE(v["errmsg"].find(c.errmsg), std::string::npos) << v["errmsg"];
    } else {
      EXPECT_EQ(v["errmsg"], "");
    }
  }
  writeFile(reader() / "reader.conf", "card_images = maybe\n");
  Record bad = card(" -w ");
  EXPECT_EQ(bad["code"], "-20");
  EXPECT_NE(bad["errmsg"].find("card_images"), std::string::npos) << bad["errmsg"];
}

TEST_F(ReaderTool, SampleCardNumberIsConsistent) {
  Record v = card(" -w ");
  const std::string& no = v["cardno"];
  ASSERT_TRUE(hasShape(no, "99999999999999999X")) << no;
  static const int weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  int sum = 0;
  for (int i = 0; i < 17; ++i) sum += (no[i] - '0') * weights[i];
  EXPECT_EQ(no[17], "10X98765432"[sum % 11]);
  EXPECT_EQ(no.substr(6, 8), v["born"]);
  EXPECT_EQ(v["sex"], (no[16] - '0') % 2 == 0 ? "女" : "男");
  EXPECT_LT(v["userlifeb"], v["userlifee"]);
}

// The card's life on the simulated reader, step by step.
TEST_F(ReaderTool, ReadOnceNeedsTheCardPutOnAgain) {
  struct Step {
    const char* what;
    bool absent;  // card.absent exists during the step
    std::string args;
    std::string code;
  } steps[] = {
      {"first read once", false, " -w  -o ", "0"},
      {"same card again, read once", false, " -w  -o ", "-3"},
      {"same card, plain read", false, " -w ", "0"},
      {"card taken off", true, " -w ", "-2"},
      {"card put back, read once", false, " -w  -o ", "0"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.absent)
      writeFile(reader() / "card.absent", "");
    else
      fs::remove(reader() / "card.absent");
    Record v = card(s.args);
    EXPECT_EQ(v["code"], s.code);
    for (size_t k = 4; s.code != "0" && k < kCardKeys.size(); ++k) {
      EXPECT_EQ(v[std::string(kCardKeys[k])], "") << kCardKeys[k];
    }
  }
}

// Under the service's unit the working directory (reader/) is read-only and
// $RUNTIME_DIRECTORY names a writable one: the simulator keeps its read-once
// mark there, as the real reader does.
TEST_F(ReaderTool, ReadOnceMarkGoesToTheRuntimeDirectory) {
  const fs::path runtime = install_.dir() / "run";
  fs::create_directory(runtime);
  const Env env = withSim({{"RUNTIME_DIRECTORY", runtime.string()}});
  EXPECT_EQ(card(" -w  -n  -o ", env)["code"], "0");
  EXPECT_TRUE(fs::exists(runtime / "card.read"));
  EXPECT_FALSE(fs::exists(reader() / "card.read"));
  EXPECT_EQ(card(" -w  -n  -o ", env)["code"], "-3");
  fs::remove(runtime / "card.read");  // the card put on again
  EXPECT_EQ(card(" -w  -n  -o ", env)["code"], "0");
  writeFile(reader() / "card.absent", "");  // taken off: the mark goes
  EXPECT_EQ(card(" -w  -n  -o ", env)["code"], "-2");
  EXPECT_FALSE(fs::exists(runtime / "card.read"));
}

TEST_F(ReaderTool, MissingCardWithoutWaitOrAfterTheWait) {
  writeFile(reader() / "card.absent", "");
  for (const char* args : {" -w ", " -w  -t 1"}) {
    Record v = card(args);
    EXPECT_EQ(v["code"], "-2") << args;
    EXPECT_EQ(v["retcode"], "0x80") << args;
    EXPECT_EQ(v["name"], "") << args;
  }
}

TEST_F(ReaderTool, WaitTakesACardPutOnDuringTheWait) {
  writeFile(reader() / "card.absent", "");
  ShellProcess p("cd ./reader/ && ./a.out -w  -t 20", install_.dir(), kSim, false);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(p.running() && !p.outputPending()) << "answered before the card was put on";
  fs::remove(reader() / "card.absent");
  RunResult r = p.wait();
  ASSERT_EQ(r.status, 0) << r.err;
  Record v;
  ASSERT_TRUE(parseRecord(r.out, kCardKeys, &v));
  EXPECT_EQ(v["code"], "0");
  EXPECT_EQ(v["name"], "林样例");
  EXPECT_LT(r.elapsed, 10s);  // far below the 20 s limit: it did not sit out the wait
}

// -r N: the card taken off during the wait, left on to the end, or not
// there at all. Lifting it also forgets the read-once mark.
TEST_F(ReaderTool, RemovalWaitTellsGoneStayingAndNeverThere) {
  struct Case {
    const char* what;
    bool onAtStart;
    bool liftAfter300ms;
    const char* code;
    const char* retcode;
    const char* retmsg;
    std::chrono::milliseconds atLeast, below;
  } cases[] = {
      {"lifted", true, true, "0", "0x90", "身份证已移开", 300ms, 5s},
      {"stays on", true, false, "-3", "0x81", "身份证已读取，请重新放卡", 1000ms, 5s},
      {"never there", false, false, "-2", "0x80", "未检测到身份证，请放卡", 0ms, 900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(reader() / "card.absent");
    fs::remove(reader() / "card.read");
    ASSERT_EQ(card(" -w  -o ")["code"], "0");  // read: the mark names the card
    if (!c.onAtStart) writeFile(reader() / "card.absent", "");
    ShellProcess p("cd ./reader/ && ./a.out -r 1", install_.dir(), kSim, false);
    if (c.liftAfter300ms) {
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(p.running() && !p.outputPending()) << "answered while the card lay there";
      writeFile(reader() / "card.absent", "");
    }
    RunResult r = p.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Record v;
    ASSERT_TRUE(parseRecord(r.out, kResultKeys, &v)) << r.out;
    EXPECT_EQ(v["code"], c.code);
    EXPECT_EQ(v["retcode"], c.retcode);
    EXPECT_EQ(v["retmsg"], c.retmsg);
    EXPECT_GE(r.elapsed, c.atLeast);
    EXPECT_LT(r.elapsed, c.below);
    // Put back, the card counts as new unless it stayed on.
    fs::remove(reader() / "card.absent");
    EXPECT_EQ(card(" -w  -o ")["code"], c.onAtStart && !c.liftAfter300ms ? "-3" : "0");
  }
  for (const char* args : {" -r", " -r 0", " -r 601", " -r 5s", " -w  -r 5", " -r 5  -n", " -d  -r 5"}) {
    SCOPED_TRACE(std::string("args '") + args + "'");
    RunResult r = tool(args, kSim);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
  }
}

TEST_F(ReaderTool, SimulatorIsSwitchedFromOutside) {
  struct Case {
    const char* env;  // value of CORVELLE_READER_SIM, nullptr: unset
    bool file;        // reader/simulate exists
    bool on;
  } cases[] = {
      {nullptr, false, false}, {"1", false, true}, {nullptr, true, true},
      {"0", true, false},      {"", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("env ") + (c.env ? c.env : "(unset)") + ", file " +
                 (c.file ? "yes" : "no"));
    Env env;
    if (c.env) env.push_back({"CORVELLE_READER_SIM", c.env});
    if (c.file)
      writeFile(reader() / "simulate", "");
    else
      fs::remove(reader() / "simulate");
    RunResult r = tool(" -d ", env);
    ASSERT_EQ(r.status, 0) << r.err;
    Record v;
    ASSERT_TRUE(parseRecord(r.out, kResultKeys, &v));
    if (c.on)
      EXPECT_EQ(v["code"], "0");
    else
      EXPECT_TRUE(v["code"] == "-4" || v["code"] == "-8") << v["code"];
  }
}

// This machine has no USB card reader; without /dev/bus/usb libusb may not
// start at all. Either way the reply is a well-formed record.
TEST_F(ReaderTool, NoReaderAttached) {
  for (const char* args : {" -w ", " -w  -n  -o  -t 5", " -d "}) {
    SCOPED_TRACE(args);
    RunResult r = tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    bool isCard = std::string_view(args).starts_with(" -w");
    Record v;
    ASSERT_TRUE(parseRecord(r.out, isCard ? std::span(kCardKeys) : kResultKeys, &v));
    if (v["code"] == "-4") {
      EXPECT_EQ(v["retcode"], "0x01");
      EXPECT_NE(v["errmsg"].find("no serial port of a reader listed in readers.list"),
                std::string::npos) << v["errmsg"];
    } else {
      EXPECT_EQ(v["code"], "-8") << "neither the no-reader nor the USB-failure code";
      EXPECT_EQ(v["retcode"], "0x04");
      EXPECT_NE(v["errmsg"], "");
    }
    EXPECT_NE(v["retmsg"], "");
    for (size_t k = 4; isCard && k < kCardKeys.size(); ++k)
      EXPECT_EQ(v[std::string(kCardKeys[k])], "") << kCardKeys[k];
  }
}

TEST_F(ReaderTool, UsageErrorsExitNonZeroWithUsageOnStderr) {
  for (const char* args : {"", " -x", " -w  -x", " -w  -t", " -w  -t 0", " -w  -t 601",
                           " -w  -t 5s", " -w  -t -5", " -w  -d", " -v  -w", " -n", " -d  -t 5",
                           " -w  extra"}) {
    SCOPED_TRACE(std::string("args '") + args + "'");
    RunResult r = tool(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
  }
}

// Each knob, from the environment or from simulator.conf.
TEST_F(ReaderTool, KnobsShapeTheOutput) {
  writeFile(reader() / "raw.txt", "line one\n{\"code\":\"7\"}\n\xff");
  struct Case {
    const char* what;
    std::string conf;  // simulator.conf content, "" for none
    Env env;
    std::string args;
    int status;
    std::string out;  // exact output; "<card>"/"<sam>"/"<version>" for the normal reply
  } cases[] = {
      {"raw output from env", "", {{"CORVELLE_SIM_OUTPUT", "not json"}}, " -w ", 0, "not json"},
      {"raw output from conf", "output={\"code\":\"9\"}\n", {}, " -d ", 0, "{\"code\":\"9\"}"},
      {"empty raw output", "", {{"CORVELLE_SIM_OUTPUT", ""}}, " -w ", 0, ""},
      {"raw output replaces the version", "output=v9\n", {}, " -v", 0, "v9"},
      {"raw output from a file", "output_file=raw.txt\n", {}, " -w ", 0,
       "line one\n{\"code\":\"7\"}\n\xff"},
      {"exit status with the record", "exit_status=7\n", {}, " -d ", 7, "<sam>"},
      {"exit status from env", "", {{"CORVELLE_SIM_EXIT_STATUS", "1"}}, " -w ", 1, "<card>"},
      {"env wins over conf", "output=from conf\n", {{"CORVELLE_SIM_OUTPUT", "from env"}}, " -w ",
       0, "from env"},
      {"empty env switches a conf knob off", "# a comment\n\n  exit_status = 5\n",
       {{"CORVELLE_SIM_EXIT_STATUS", ""}}, " -d ", 0, "<sam>"},
      {"comments and blanks in the conf", "# x\n\n  exit_status = 5\r\n", {}, " -v", 5,
       "<version>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setConf(c.conf);
    fs::remove(reader() / "card.read");
    RunResult r = tool(c.args, withSim(c.env));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, "");
    Record v;
    if (c.out == "<card>") {
      EXPECT_TRUE(parseRecord(r.out, kCardKeys, &v));
      EXPECT_EQ(v["code"], "0");
    } else if (c.out == "<sam>") {
      EXPECT_TRUE(parseRecord(r.out, kResultKeys, &v));
      EXPECT_EQ(v["code"], "0");
    } else if (c.out == "<version>") {
      EXPECT_EQ(r.out, kVersion);
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
}

TEST_F(ReaderTool, KnobsHaveNoEffectWithTheSimulatorOff) {
  setConf("exit_status=9\nargs_file=args.log\n");
  RunResult r = tool(" -d ", {{"CORVELLE_SIM_OUTPUT", "raw"}});
  EXPECT_EQ(r.status, 0);
  Record v;
  EXPECT_TRUE(parseRecord(r.out, kResultKeys, &v));
  EXPECT_FALSE(fs::exists(reader() / "args.log"));
}

TEST_F(ReaderTool, StderrTextComesBeforeTheReply) {
  RunResult r = tool(" -d ", withSim({{"CORVELLE_SIM_STDERR", "diagnostic line\n"}}), true);
  EXPECT_EQ(r.status, 0);
  const std::string prefix = "diagnostic line\n";
  ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
  Record v;
  EXPECT_TRUE(parseRecord(std::string_view(r.out).substr(prefix.size()), kResultKeys, &v));
}

TEST_F(ReaderTool, DelayHoldsTheAnswerBack) {
  RunResult r = tool(" -d ", withSim({{"CORVELLE_SIM_DELAY_MS", "400"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_GE(r.elapsed, 400ms);
  Record v;
  EXPECT_TRUE(parseRecord(r.out, kResultKeys, &v));
}

TEST_F(ReaderTool, ArgumentsAreRecordedOneLinePerRun) {
  setConf("args_file=args.log\n");
  tool(" -w  -n  -o  -t 5", kSim);
  tool(" -v", kSim);
  RunResult bad = tool(R"( -w $'q"b\\c\nd\xffe')", kSim);  // a usage error is recorded too
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(readFile(reader() / "args.log"),
            "[\"-w\",\"-n\",\"-o\",\"-t\",\"5\"]\n"
            "[\"-v\"]\n"
            "[\"-w\",\"q\\\"b\\\\c\\nd\\ufffde\"]\n");
}

TEST_F(ReaderTool, BadKnobsAreReportedWithStatus3) {
  struct Case {
    const char* what;
    std::string conf;
    Env env;
  } cases[] = {
      {"unknown key", "delay=5\n", {}},
      {"line without '='", "delay_ms\n", {}},
      {"delay not a number", "delay_ms=abc\n", {}},
      {"exit status too large", "", {{"CORVELLE_SIM_EXIT_STATUS", "256"}}},
      {"missing output file", "output_file=nowhere.txt\n", {}},
      {"args file in a missing directory", "", {{"CORVELLE_SIM_ARGS_FILE", "no/such/dir/a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setConf(c.conf);
    RunResult r = tool(" -w ", withSim(c.env));
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("simulator"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace readertest
