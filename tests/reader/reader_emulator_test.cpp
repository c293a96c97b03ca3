// The reader tool a.out on the emulated reader: a pseudo-terminal served by
// sam_emulator, named in reader/reader.conf, the tool run as the service
// runs it ("cd ./reader/ && ./a.out ...") from a temporary installation
// directory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base64_decode.h"
#include "card_keys.h"
#include "emulator_process.h"
#include "record_check.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace readertest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::kCardKeys;
using testsupport::kResultKeys;
using testsupport::writeFile;

class ToolOnEmulator : public ::testing::Test {
 protected:
  fs::path reader() const { return install_.reader(); }

  // Starts an emulator with these options and points the tool at it.
  EmulatedReader& emulate(const std::vector<std::string>& options,
                          const std::string& settings = "timeout_ms = 300\n") {
    emu_.reset();
    fs::remove(install_.dir() / "emu.log");
    emu_ = std::make_unique<EmulatedReader>(options, install_.dir() / "emu.log");
    EXPECT_NE(emu_->port(), "");
    emu_->writeSettings(reader(), settings);
    return *emu_;
  }

  // Runs the tool; the reply must be one JSON object with the keys of its kind.
  Record run(const std::string& args, RunResult* result = nullptr) {
    RunResult r = install_.run(args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    EXPECT_EQ(r.err, "") << args;
    Record v;
    bool card = args.starts_with(" -w");
    EXPECT_TRUE(parseRecord(r.out, card ? std::span(kCardKeys) : kResultKeys, &v)) << r.out;
    // Whatever went wrong, the reply says what.
    if (v["code"] != "0") {
      EXPECT_NE(v["errmsg"], "") << args << " code " << v["code"];
    }
    if (result) *result = r;
    return v;
  }

  // Plug-ins must lie on a path only root (or the tool's owner) can write:
  // not under the world-writable temporary directory.
  ToolInstall install_{CORVELLE_READER_TOOL, CORVELLE_READER_SCRATCH};
  std::unique_ptr<EmulatedReader> emu_;
};

TEST_F(ToolOnEmulator, ReadsTheEmulatedCard) {
  auto& emu = emulate({"--fingerprints"});
  Record v = run(" -w ");
  EXPECT_EQ(v["code"], "0");
  EXPECT_EQ(v["retcode"], "0x90");
  EXPECT_EQ(v["retmsg"], "读卡成功");
  EXPECT_EQ(v["name"], "韩测试");
  EXPECT_EQ(v["sex"], "男");
  EXPECT_EQ(v["nation"], "回");
  EXPECT_EQ(v["born"], "19601122");
  EXPECT_EQ(v["address"], "模拟省仿真市测试区样本街12号");
  EXPECT_EQ(v["cardno"], "990102196011220119");
  EXPECT_EQ(v["police"], "仿真市公安局测试分局");
  EXPECT_EQ(v["userlifeb"], "20150601");
  EXPECT_EQ(v["userlifee"], "长期");
  EXPECT_EQ(v["FpFingerName1"], "右手拇指");
  EXPECT_EQ(v["FpFingerName2"], "左手食指");
  // No decoder installed: no photo, and the reply says why.
  EXPECT_EQ(v["photobase64"], "");
  EXPECT_NE(v["errmsg"].find("photo_decoder"), std::string::npos) << v["errmsg"];
  // The faces are composed from what was read (the front with a silhouette
  // for the missing photo): 428x270 BMP files.
  for (const char* face : {"frontImg", "backImg"}) {
    std::string bmp = base64Decode(v[face]);
    ASSERT_EQ(bmp.size(), 54u + 1284u * 270u) << face;
    EXPECT_EQ(bmp.substr(0, 2), "BM") << face;
  }
  EXPECT_NE(v["frontImg"], v["backImg"]);
  EXPECT_EQ(emu.requests(), (std::vector<std::string>{"11FF", "2001", "2002", "3010", "3003"}));

  // Without the photo nothing needs explaining.
  Record noPhoto = run(" -w  -n ");
  EXPECT_EQ(noPhoto["code"], "0");
  EXPECT_EQ(noPhoto["errmsg"], "");
  EXPECT_EQ(noPhoto["name"], "韩测试");
}

TEST_F(ToolOnEmulator, ReadsTheSamId) {
  auto& emu = emulate({"--card=none"});
  Record v = run(" -d ");
  EXPECT_EQ(v["code"], "0");
  EXPECT_EQ(v["retcode"], "0x90");
  EXPECT_EQ(v["retmsg"], "98.02-20250110-0000004711-0000271828");
  EXPECT_EQ(v["errmsg"], "");
  EXPECT_EQ(emu.requests(), (std::vector<std::string>{"11FF", "12FF"}));
}

// Each misbehaving reader, and the code the tool answers with.
TEST_F(ToolOnEmulator, ScenariosGiveTheirCodes) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string args;
    std::string code, retcode;
    std::string errmsgPart;  // "" for an empty errmsg
  } cases[] = {
      {"no card", {"--card=none"}, " -w ", "-2", "0x80", "find card (20 01): SW 00 00 80"},
      {"card removed after find", {"--remove-after=find"}, " -w ", "-3", "0x81", "select card"},
      {"card removed after select", {"--remove-after=select"}, " -w ", "-9", "0x41", "read card"},
      {"corrupt check byte on the card data", {"--fault=badcheck:3010"}, " -w ", "-18", "0x06",
       "bad check byte"},
      {"corrupt check byte on the SAM id", {"--fault=badcheck:12FF"}, " -d ", "-18", "0x06",
       "bad check byte"},
      {"short frame", {"--fault=short:3010"}, " -w ", "-17", "0x05", "no reply"},
      {"silent port", {"--fault=silent"}, " -w ", "-17", "0x05", "no reply"},
      {"silent port on -d", {"--fault=silent"}, " -d ", "-17", "0x05", "no reply"},
      {"length claims more", {"--fault=lenbig:2001"}, " -w ", "-17", "0x05", "no reply"},
      {"length claims less", {"--fault=lensmall:3010"}, " -w ", "-18", "0x06", "read card"},
      {"impossible length", {"--fault=lentiny:11FF"}, " -w ", "-18", "0x06", "bad length"},
      {"wrong preamble", {"--fault=badpreamble:2002"}, " -w ", "-18", "0x06", "bad preamble"},
      {"inner lengths wrong", {"--fault=innerlen:3010"}, " -w ", "-18", "0x06", "lengths"},
      {"authentication failed", {"--status=3010:31"}, " -w ", "-13", "0x31", "SW 00 00 31"},
      {"wrong card", {"--status=2002:40"}, " -w ", "-10", "0x40", "SW 00 00 40"},
      {"unknown card type", {"--card=unknown"}, " -w ", "-10", "0x09", "'Y'"},
      {"SAM not authorised", {"--status=12FF:66"}, " -d ", "-15", "0x66", "SW 00 00 66"},
      {"SAM self-test failed", {"--status=11FF:60"}, " -d ", "-14", "0x60", "SW 00 00 60"},
      {"SAM rejects the request", {"--status=2001:11"}, " -w ", "-11", "0x11", "SW 00 00 11"},
      {"SAM has no id to give", {"--status=12FF:91"}, " -d ", "-16", "0x91", "SW 00 00 91"},
      {"SAM reports an unlisted status", {"--status=2002:7E"}, " -w ", "-12", "0x24", "SW 00 00 7E"},
      {"foreign resident", {"--card=foreign"}, " -w  -n ", "0", "0x90", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(reader() / "card.read");
    emulate(c.options);
    Record v = run(c.args);
    EXPECT_EQ(v["code"], c.code);
    EXPECT_EQ(v["retcode"], c.retcode);
    EXPECT_NE(v["retmsg"], "");
    if (c.errmsgPart.empty())
      EXPECT_EQ(v["errmsg"], "");
    else
      EXPECT_NE(v["errmsg"].find(c.errmsgPart), std::string::npos) << v["errmsg"];
    if (c.code != "0") {
      for (size_t k = 4; c.args.starts_with(" -w") && k < kCardKeys.size(); ++k)
        EXPECT_EQ(v[std::string(kCardKeys[k])], "") << kCardKeys[k];
    }
  }
}

TEST_F(ToolOnEmulator, SamThatNeedsAResetIsResetOnce) {
  auto& emu = emulate({"--needs-reset"});
  Record v = run(" -d ");
  EXPECT_EQ(v["code"], "0");
  EXPECT_EQ(emu.requests(), (std::vector<std::string>{"11FF", "10FF", "11FF", "12FF"}));
}

TEST_F(ToolOnEmulator, WaitPollsUntilTheCardAppears) {
  auto& emu = emulate({"--card-after-finds=3"});
  RunResult r;
  Record v = run(" -w  -n  -t 10", &r);
  EXPECT_EQ(v["code"], "0");
  EXPECT_EQ(v["name"], "韩测试");
  const auto req = emu.requests();
  EXPECT_EQ(std::count(req.begin(), req.end(), "2001"), 4);
  EXPECT_GE(r.elapsed, 150ms);  // three polls apart
  EXPECT_LT(r.elapsed, 8s);     // and not the whole wait

  // Without -t a missing card is answered at once, after one attempt.
  auto& later = emulate({"--card-after-finds=3"});
  EXPECT_EQ(run(" -w ")["code"], "-2");
  EXPECT_EQ(later.requests(), (std::vector<std::string>{"11FF", "2001"}));

  // With no card at all, the wait runs out; the reader is asked every 50 ms
  // (a poll every 250 ms could ask at most 5 times in a second).
  auto& none = emulate({"--card=none"});
  Record empty = run(" -w  -t 1", &r);
  EXPECT_EQ(empty["code"], "-2");
  EXPECT_GE(r.elapsed, 1s);
  const auto polls = none.requests();
  EXPECT_GT(std::count(polls.begin(), polls.end(), "2001"), 8);
}

// -r N polls "find card" every 50 ms until the reader is empty: the card
// lifted during the wait, left on to the end, or not there at all.
TEST_F(ToolOnEmulator, RemovalWaitPollsUntilTheCardIsLifted) {
  const fs::path cardFile = install_.dir() / "card.on";
  struct Case {
    const char* what;
    bool onAtStart, lift;
    const char* code;
    std::chrono::milliseconds atLeast, below;
  } cases[] = {
      {"lifted", true, true, "0", 300ms, 5s},
      {"stays on", true, false, "-3", 1000ms, 5s},
      {"never there", false, false, "-2", 0ms, 900ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.onAtStart)
      writeFile(cardFile, "");
    else
      fs::remove(cardFile);
    auto& emu = emulate({"--card-file=" + cardFile.string()});
    ShellProcess p("cd ./reader/ && ./a.out -r 1", install_.dir(), {}, false);
    if (c.lift) {
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(p.running() && !p.outputPending()) << "answered while the card lay there";
      fs::remove(cardFile);
    }
    RunResult r = p.wait();
    ASSERT_EQ(r.status, 0) << r.err;
    Record v;
    ASSERT_TRUE(parseRecord(r.out, kResultKeys, &v)) << r.out;
    EXPECT_EQ(v["code"], c.code);
    EXPECT_GE(r.elapsed, c.atLeast);
    EXPECT_LT(r.elapsed, c.below);
    const auto req = emu.requests();
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req.front(), "11FF");
    EXPECT_TRUE(std::all_of(req.begin() + 1, req.end(), [](const std::string& q) { return q == "2001"; }));
    if (!c.onAtStart) {
      EXPECT_EQ(req.size(), 2u);  // one look, at once
    }
    if (!c.lift && c.onAtStart) {
      EXPECT_GT(std::count(req.begin(), req.end(), "2001"), 8);  // every 50 ms
    }
  }
}

// -o: the card read last, still on the reader, is not read again until a
// run sees the reader empty (the tool reads it to tell it from another card,
// but gives nothing of it).
TEST_F(ToolOnEmulator, ReadOnceNeedsTheCardPutOnAgain) {
  emulate({});
  EXPECT_EQ(run(" -w  -n  -o ")["code"], "0");
  auto& again = emulate({});
  Record v = run(" -w  -n  -o ");
  EXPECT_EQ(v["code"], "-3");
  EXPECT_EQ(v["retcode"], "0x81");
  EXPECT_EQ(v["name"], "");
  EXPECT_NE(v["errmsg"].find("read once"), std::string::npos) << v["errmsg"];
  EXPECT_EQ(again.requests(), (std::vector<std::string>{"11FF", "2001", "2002", "3010"}));
  EXPECT_EQ(run(" -w  -n ")["code"], "0");  // a plain read reads it
  emulate({"--card=none"});
  EXPECT_EQ(run(" -w  -n  -o ")["code"], "-2");  // taken off
  emulate({});
  EXPECT_EQ(run(" -w  -n  -o ")["code"], "0");  // put back
}

TEST_F(ToolOnEmulator, PhotoDecoderPlugIn) {
  const std::string bmp = testDecoderPhotoBase64();
  fs::copy_file(CORVELLE_TEST_DECODER, reader() / "libdecoder.so");
  struct Case {
    const char* what;
    std::string setting;
    std::string photo;
    std::string errmsgPart;
  } cases[] = {
      {"absolute path", std::string("photo_decoder = ") + CORVELLE_TEST_DECODER + "\n", bmp, ""},
      {"relative to the tool", "photo_decoder = libdecoder.so\n", bmp, ""},
      {"missing library", "photo_decoder = /nonexistent/lib.so\n", "", "照片解码插件无法加载"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulate({}, "timeout_ms = 300\n" + c.setting);
    Record v = run(" -w ");
    EXPECT_EQ(v["code"], "0");
    EXPECT_EQ(v["photobase64"], c.photo);
    if (c.errmsgPart.empty())
      EXPECT_EQ(v["errmsg"], "");
    else
      EXPECT_NE(v["errmsg"].find(c.errmsgPart), std::string::npos) << v["errmsg"];
    // -n never loads the plug-in.
    EXPECT_EQ(run(" -w  -n ")["errmsg"], "");
  }
}

// Readers and plug-ins that lie, break or go away: one row per fault, each
// with the answer the tool gives now.
TEST_F(ToolOnEmulator, MisbehavingReadersAndPlugIns) {
  const fs::path plugins = install_.dir() / "plugins";
  fs::create_directory(plugins);
  fs::permissions(plugins, fs::perms(0755));
  auto plugin = [&](int kind) {
    return std::string(CORVELLE_TEST_DECODER_DIR) + "/libmisbehaving_decoder_" +
           std::to_string(kind) + ".so";
  };
  // A copy of the good test plug-in at dir/name with this mode.
  auto placed = [&](const fs::path& dir, unsigned dirMode, unsigned mode, uid_t owner) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(dirMode));
    const fs::path so = dir / "libdecoder.so";
    fs::copy_file(CORVELLE_TEST_DECODER, so, fs::copy_options::overwrite_existing);
    fs::permissions(so, fs::perms(mode));
    EXPECT_EQ(chown(so.c_str(), owner, static_cast<gid_t>(-1)), 0);
    return "photo_decoder = " + so.string() + "\n";
  };
  const std::string bmp = testDecoderPhotoBase64();
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string args;
    std::string code;
    std::string errmsgPart;  // "" for an empty errmsg
    std::function<std::string()> conf = [] { return std::string("timeout_ms = 300\n"); };
    std::string photo = "";  // the expected photobase64 (code 0 only)
    std::chrono::milliseconds atMost{0}, atLeast{0};
    std::vector<std::string> firstOptions = {};  // a run before, on another emulator
    std::string firstArgs = "";
    std::string name = "";
  } cases[] = {
      // The photo decoder plug-in runs apart from the tool, after the read.
      {"plug-in prints", {}, " -w ", "0", "",
       [&] { return "photo_decoder = " + plugin(1) + "\n"; }, bmp},
      {"plug-in crashes", {}, " -w ", "0", "照片解码插件异常终止",
       [&] { return "photo_decoder = " + plugin(2) + "\n"; }},
      {"plug-in calls exit(0)", {}, " -w ", "0", "照片解码插件意外退出",
       [&] { return "photo_decoder = " + plugin(3) + "\n"; }},
      {"plug-in hangs", {}, " -w ", "0", "照片解码插件超时",
       [&] { return "photo_decoder = " + plugin(4) + "\n"; }, "", 12s, 5s},
      {"plug-in writable by others", {}, " -w ", "0", "可被组或其他用户写入",
       [&] { return placed(plugins / "w", 0755, 0666, 0); }},
      {"plug-in in a world-writable directory", {}, " -w ", "0", "可被组或其他用户写入",
       [&] { return placed(plugins / "open", 0777, 0755, 0); }},
      {"plug-in in a group-writable directory", {}, " -w ", "0", "可被组或其他用户写入",
       [&] { return placed(plugins / "group", 0775, 0755, 0); }},
      {"plug-in in a sticky world-writable directory, like /tmp", {}, " -w ", "0", "",
       [&] { return placed(plugins / "sticky", 01777, 0755, 0); }, bmp},
      {"plug-in of another owner", {}, " -w ", "0", "既不是root也不是本工具的所有者",
       [&] { return placed(plugins / "other", 0755, 0755, 65534); }},
      {"plug-in safe", {}, " -w ", "0", "", [&] { return placed(plugins / "ok", 0755, 0755, 0); },
       bmp},
      // Replies that do not fit the command sent.
      {"appended address of 4096 bytes", {"--status=3003:90:4096"}, " -w  -n ", "-18",
       "does not fit"},
      {"SAM id of 20 bytes", {"--status=12FF:90:20"}, " -d ", "-18", "does not fit"},
      {"SAM id empty", {"--status=12FF:90"}, " -d ", "-18", "does not fit"},
      {"SAM status with data", {"--status=11FF:90:4"}, " -w  -n ", "-18", "does not fit"},
      {"find card answered 90", {"--status=2001:90"}, " -w  -n ", "-18", "does not fit"},
      {"find card with 6 bytes", {"--status=2001:9F:6"}, " -w  -n ", "-18", "does not fit"},
      {"find card with 4 zero bytes, as SAMs send", {"--status=2001:9F:4"}, " -w  -n ", "0", ""},
      {"select with 8 bytes, as SAMs send", {"--status=2002:90:8"}, " -w  -n ", "0", ""},
      {"a late reply before the SAM id", {"--stale=12FF"}, " -d ", "-18", "does not fit"},
      // The reader unplugged in the middle of the read.
      {"port hung up", {"--hangup-after=3010"}, " -w  -n ", "-4", "disconnected",
       [] { return std::string("timeout_ms = 3000\n"); }, "", 1500ms},
      // -o tells one card from another.
      {"another card after a read once", {"--card=hkmt"}, " -w  -n  -o ", "0", "",
       [] { return std::string("timeout_ms = 300\n"); }, "", 0ms, 0ms, {"--card=resident"},
       " -w  -n  -o ", "李演示"},
      {"another card after a read once, waiting", {"--card=hkmt"}, " -w  -n  -o  -t 3", "0", "",
       [] { return std::string("timeout_ms = 300\n"); }, "", 2s, 0ms, {"--card=resident"},
       " -w  -n  -o ", "李演示"},
      // Stray bytes before a reply.
      {"stray bytes before the status", {"--noise=00FF13:11FF"}, " -w  -n ", "0", ""},
      {"an extra AA before every reply", {"--noise=AA"}, " -w  -n ", "0", ""},
      {"no frame start at all", {"--fault=badpreamble:2001"}, " -w  -n ", "-18", "bad preamble"},
      // reader.conf saved with a byte order mark.
      {"byte order mark in reader.conf", {}, " -d ", "0", "",
       [] { return std::string("\xEF\xBB\xBFtimeout_ms = 300\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string_view(c.what) == "plug-in of another owner" && geteuid() != 0)
      continue;  // only root can give a file away
    fs::remove(reader() / "card.read");
    if (!c.firstOptions.empty()) {
      emulate(c.firstOptions);
      EXPECT_EQ(run(c.firstArgs)["code"], "0");
    }
    auto& emu = emulate(c.options);
    // The settings begin with the conf text (a byte order mark stays first).
    testsupport::writeFile(reader() / "reader.conf", c.conf() + "port = " + emu.port() + "\n");
    RunResult r;
    Record v = run(c.args, &r);
    EXPECT_EQ(v["code"], c.code);
    if (c.errmsgPart.empty())
      EXPECT_EQ(v["errmsg"], "");
    else
      EXPECT_NE(v["errmsg"].find(c.errmsgPart), std::string::npos) << v["errmsg"];
    const bool isCard = c.args.starts_with(" -w");
    if (isCard && c.code == "0") {
      EXPECT_EQ(v["photobase64"], c.photo);
    }
    if (isCard && c.code != "0") {
      EXPECT_EQ(v["name"], "");
    }
    if (!c.name.empty()) {
      EXPECT_EQ(v["name"], c.name);
    }
    if (c.atMost.count()) {
      EXPECT_LT(r.elapsed, c.atMost);
    }
    if (c.atLeast.count()) {
      EXPECT_GE(r.elapsed, c.atLeast);
    }
  }
}

// SIGTERM to the tool's process group (what the service does when the
// client has gone): the tool stops at once, writes nothing, lets go of the
// port, and the next run works straight away.
TEST_F(ToolOnEmulator, StopsOnSigtermAndTheNextRunWorks) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string conf;
    std::string args;
  } cases[] = {
      {"waiting for a card", {"--card=none"}, "timeout_ms = 300\n", " -w  -t 30"},
      {"waiting for a reply", {"--fault=silent:3010"}, "timeout_ms = 20000\n", " -w "},
      {"decoding the photo", {},
       "photo_decoder = " + std::string(CORVELLE_TEST_DECODER_DIR) + "/libmisbehaving_decoder_4.so\n",
       " -w "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(reader() / "card.read");
    emulate(c.options, c.conf);
    ShellProcess p("cd ./reader/ && ./a.out" + c.args, install_.dir(), {}, true, true);
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(p.running() && !p.outputPending()) << "ended before the signal";
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(-p.pid(), SIGTERM), 0);
    RunResult r = p.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 1s);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.status, 0);
    // Nothing of the group is left (the plug-in's process included).
    std::this_thread::sleep_for(100ms);
    errno = 0;
    EXPECT_EQ(kill(-p.pid(), 0), -1);
    EXPECT_EQ(errno, ESRCH);

    emulate({});
    RunResult next;
    Record v = run(" -d ", &next);
    EXPECT_EQ(v["code"], "0");
    EXPECT_LT(next.elapsed, 2s);  // no wait for a lock left behind
    // The card never reached the page, so it is not "already read": the
    // mark is written only once the reply has gone out whole.
    EXPECT_EQ(run(" -w  -n  -o ")["code"], "0");
    EXPECT_EQ(run(" -w  -n  -o ")["code"], "-3");
  }
}

// A plug-in that starts processes of its own (which start more): none of
// them outlives the tool's run.
TEST_F(ToolOnEmulator, PlugInsProcessesEndWithTheRun) {
  const fs::path pids = install_.dir() / "decoder-pids";
  emulate({}, "timeout_ms = 300\nphoto_decoder = " + std::string(CORVELLE_TEST_DECODER_DIR) +
                  "/libmisbehaving_decoder_5.so\n");
  RunResult r = install_.run(" -w ", {{"READER_TEST_PIDS", pids.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  Record v;
  ASSERT_TRUE(parseRecord(r.out, std::span(kCardKeys), &v)) << r.out;
  EXPECT_EQ(v["code"], "0");
  EXPECT_EQ(v["photobase64"], testDecoderPhotoBase64());
  const auto started = testsupport::splitLines(testsupport::readFile(pids));
  ASSERT_EQ(started.size(), 2u);
  // Killed processes are reaped by whoever inherits them; a zombie counts as gone.
  auto alive = [](pid_t pid) {
    if (kill(pid, 0) != 0) return false;
    std::string stat = testsupport::readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  };
  for (const std::string& line : started) {
    const pid_t pid = static_cast<pid_t>(std::stol(line));
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(alive(pid)) << "process " << pid << " of the plug-in is still running";
  }
}

// With -t a card that is still being slid on may make the SAM lose it (81),
// fail to read it (41) or garble a frame: the tool tries again within the
// wait and reports only how the wait ended. Without -t it answers at once.
TEST_F(ToolOnEmulator, WaitTriesAgainWhileTheCardIsBeingPutOn) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    std::string args;
    std::string code;
    std::string errmsgPart;
    std::chrono::milliseconds atLeast{0};
  } cases[] = {
      {"81 at select, then the card", {"--once=2002:81"}, " -w  -n  -t 5", "0", ""},
      {"41 at the read, then the card", {"--once=3010:41"}, " -w  -n  -t 5", "0", ""},
      {"81 at find, then the card", {"--once=2001:81"}, " -w  -n  -t 5", "0", ""},
      {"a broken frame at find, then the card", {"--once=2001:broken"}, " -w  -n  -t 5", "0", ""},
      {"a broken frame at the read, then the card", {"--once=3010:broken"}, " -w  -n  -t 5", "0", ""},
      {"81 without -t", {"--once=2002:81"}, " -w  -n ", "-3", "select card (20 02): SW 00 00 81"},
      {"41 without -t", {"--once=3010:41"}, " -w  -n ", "-9", "read card (30 10): SW 00 00 41"},
      {"41 until the wait ends", {"--status=3010:41"}, " -w  -n  -t 1", "-9",
       "read card (30 10): SW 00 00 41", 1s},
      {"a card the SAM rejects is not waited on", {"--status=2002:40"}, " -w  -n  -t 5", "-10",
       "SW 00 00 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(reader() / "card.read");
    emulate(c.options);
    RunResult r;
    Record v = run(c.args, &r);
    EXPECT_EQ(v["code"], c.code);
    if (c.errmsgPart.empty()) {
      EXPECT_EQ(v["errmsg"], "");
    } else {
      EXPECT_NE(v["errmsg"].find(c.errmsgPart), std::string::npos) << v["errmsg"];
      EXPECT_EQ(v["errmsg"].find(';'), std::string::npos) << "one attempt's note: " << v["errmsg"];
    }
    if (c.code == "0") {
      EXPECT_EQ(v["name"], "韩测试");
    }
    EXPECT_GE(r.elapsed, c.atLeast);
    EXPECT_LT(r.elapsed, 4s);
  }
}

// timeout_ms is the SAM's own time to answer: a slow line adds the reply's
// wire time. At 9600 baud a read with fingerprints is about 2.4 s of wire.
TEST_F(ToolOnEmulator, SlowLineAddsItsWireTimeToTheTimeLimit) {
  emulate({"--fingerprints", "--baud=9600", "--delay=600:3010"}, "baud = 9600\n");
  RunResult r;
  Record v = run(" -w  -n ", &r);
  EXPECT_EQ(v["code"], "0") << v["errmsg"];
  EXPECT_EQ(v["FpFingerName1"], "右手拇指");
  EXPECT_GE(r.elapsed, 3s);  // longer than the 3 s of timeout_ms alone
  // A SAM that does not answer is still given up on: its time plus the line's.
  emulate({"--baud=9600", "--fault=silent:2001"}, "baud = 9600\ntimeout_ms = 300\n");
  Record silent = run(" -w  -n ", &r);
  EXPECT_EQ(silent["code"], "-17");
  EXPECT_LT(r.elapsed, 2s);
}

// A FIFO where the mark belongs would block the open for ever (with the
// port locked): the tool takes only a regular file and replaces anything else.
TEST_F(ToolOnEmulator, FifoAtTheMarkDoesNotHang) {
  emulate({});
  ASSERT_EQ(mkfifo((reader() / "card.read").c_str(), 0600), 0);
  ShellProcess p("cd ./reader/ && ./a.out -w  -n  -o ", install_.dir(), {}, false, true);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (p.running() && !p.outputPending() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  if (p.running() && !p.outputPending()) {
    kill(-p.pid(), SIGKILL);
    p.wait();
    FAIL() << "the tool hangs on a FIFO at card.read";
  }
  RunResult r = p.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"code\":\"0\""), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(reader() / "card.read")));
  EXPECT_EQ(run(" -w  -n  -o ")["code"], "-3");
}

// "port = usb" on a host without USB access, or without a reader on the
// bus: the reply says which.
TEST_F(ToolOnEmulator, UsbPortSaysWhyThereIsNoReader) {
  emulate({}, "");
  writeFile(reader() / "reader.conf", "port = usb\n");
  const bool bus = fs::exists("/dev/bus/usb");
  for (const char* args : {" -w ", " -d "}) {
    SCOPED_TRACE(args);
    Record v = run(args);  // a non-empty errmsg is checked there
    EXPECT_NE(v["code"], "0");
    if (!bus) {
      EXPECT_EQ(v["code"], "-8");
      EXPECT_NE(v["errmsg"].find("/dev/bus/usb"), std::string::npos) << v["errmsg"];
    }
  }
}

// Each request goes to the port in one write, and nothing waits for the
// output to drain without a deadline (the reply's deadline covers it).
TEST_F(ToolOnEmulator, OneWritePerRequestAndNoDrainWait) {
  emulate({});
  const fs::path calls = install_.dir() / "port-calls";
  RunResult r = install_.run(" -w  -n ", {{"LD_PRELOAD", CORVELLE_PORT_SHIM},
                                         {"READER_PORT_CALLS", calls.string()},
                                         {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"code\":\"0\""), std::string::npos) << r.out;
  // SAM status, find, select, read, appended address: five requests of 10 bytes.
  EXPECT_EQ(testsupport::splitLines(testsupport::readFile(calls)),
            std::vector<std::string>(5, "write 10"));
}

TEST_F(ToolOnEmulator, SettingsAndPortProblems) {
  struct Case {
    const char* what;
    std::string conf;  // reader.conf; "<emu>" is replaced by the emulator's port
    std::string code;
    std::string errmsgPart;
  } cases[] = {
      {"port missing", "port = /dev/no-such-reader\n", "-4", "/dev/no-such-reader"},
      {"not a serial port", "port = /dev/null\n", "-20", "not a serial port"},
      {"unknown key", "port = <emu>\nspeed = 9600\n", "-20", "line 2: unknown key 'speed'"},
      {"bad speed", "port = <emu>\nbaud = 1200\n", "-20", "line 2: baud"},
      {"other speed", "port = <emu>\nbaud = 9600\n", "0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulate({"--card=none"});
    std::string conf = c.conf;
    if (auto at = conf.find("<emu>"); at != std::string::npos) conf.replace(at, 5, emu_->port());
    writeFile(reader() / "reader.conf", conf);
    for (const char* args : {" -w ", " -d "}) {
      Record v = run(args);
      if (c.code == "0" && std::string(args) == " -w ") {
        EXPECT_EQ(v["code"], "-2");  // the emulator has no card
        continue;
      }
      EXPECT_EQ(v["code"], c.code) << args;
      EXPECT_NE(v["errmsg"].find(c.errmsgPart), std::string::npos) << args << v["errmsg"];
    }
  }
}

// The tool sets the port up itself, whatever state it finds it in: raw,
// 8 data bits, no parity, one stop bit, no flow control, the configured speed.
TEST_F(ToolOnEmulator, PortIsSetRaw8N1AtTheConfiguredSpeed) {
  for (const auto& [setting, speed] : {std::pair{"", B115200}, std::pair{"baud = 9600\n", B9600}}) {
    SCOPED_TRACE(setting);
    auto& emu = emulate({}, std::string("timeout_ms = 300\n") + setting);
    int fd = open(emu.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_lflag |= ICANON | ECHO | ISIG;  // a cooked terminal with odd framing
    t.c_iflag |= ICRNL | IXON;
    t.c_oflag |= OPOST | ONLCR;
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
    cfsetospeed(&t, B2400);
    cfsetispeed(&t, B2400);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    EXPECT_EQ(run(" -d ")["code"], "0");
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(cfgetospeed(&t), speed);
  }
}

// Two programs never talk to the port at once: the tool waits for the lock,
// then gives up with the in-use code.
TEST_F(ToolOnEmulator, LockedPortIsReportedInUse) {
  auto& emu = emulate({});
  int fd = open(emu.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  RunResult r;
  Record v = run(" -d ", &r);
  EXPECT_EQ(v["code"], "-19");
  EXPECT_EQ(v["retcode"], "0x07");
  EXPECT_GE(r.elapsed, 4s);
  EXPECT_TRUE(emu.requests().empty());
  close(fd);
  EXPECT_EQ(run(" -d ")["code"], "0");
}

}  // namespace
}  // namespace readertest
