// The reader tool's SAM layers in-process: the frame codec as tables of byte
// strings, the status mapping, the text decoding, the settings file, the
// serial port discovery, the photo plug-in loader, and the USB transport over
// a fake transfer layer with the emulated SAM behind its four endpoints.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <libusb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cardinfo.h"
#include "frame.h"
#include "photo.h"
#include "readmark.h"
#include "reply.h"
#include "sam_emu.h"
#include "samread.h"
#include "serial.h"
#include "settings.h"
#include "stop.h"
#include "temp_dir.h"
#include "usbsam.h"
#include "usbscan.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using testsupport::TempDir;
using testsupport::writeFile;

Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(SamFrame, RequestsAreEncodedByteForByte) {
  struct Case {
    uint8_t cmd, param;
    Bytes data;
    std::string frame;
  } cases[] = {
      {0x10, 0xFF, {}, "AAAAAA9669 0003 10FF EC"},
      {0x11, 0xFF, {}, "AAAAAA9669 0003 11FF ED"},
      {0x12, 0xFF, {}, "AAAAAA9669 0003 12FF EE"},
      {0x20, 0x01, {}, "AAAAAA9669 0003 2001 22"},
      {0x20, 0x02, {}, "AAAAAA9669 0003 2002 21"},
      {0x30, 0x01, {}, "AAAAAA9669 0003 3001 32"},
      {0x30, 0x10, {}, "AAAAAA9669 0003 3010 23"},
      {0x30, 0x03, {}, "AAAAAA9669 0003 3003 30"},
      {0x61, 0xFF, {0x01, 0x02, 0x03}, "AAAAAA9669 0006 61FF 010203 98"},
  };
  for (const Case& c : cases) {
    uint8_t out[64];
    size_t n = sam_encode_request(c.cmd, c.param, c.data.data(), c.data.size(), out, sizeof out);
    EXPECT_EQ(Bytes(out, out + n), hex(c.frame)) << c.frame;
  }
  uint8_t small[9];
  EXPECT_EQ(sam_encode_request(0x11, 0xFF, nullptr, 0, small, sizeof small), 0u);
}

TEST(SamFrame, RepliesAreDecodedOrRejected) {
  struct Case {
    const char* what;
    std::string frame;
    frame_result result;
    uint8_t sw3;
    Bytes data;
  } cases[] = {
      {"success, no data", "AAAAAA9669 0004 000090 94", FRAME_OK, 0x90, {}},
      {"card found", "AAAAAA9669 0004 00009F 9B", FRAME_OK, 0x9F, {}},
      {"no card", "AAAAAA9669 0004 000080 84", FRAME_OK, 0x80, {}},
      {"two data bytes", "AAAAAA9669 0006 000090 0102 95", FRAME_OK, 0x90, {0x01, 0x02}},
      {"status bytes count in the check", "AAAAAA9669 0004 010290 97", FRAME_OK, 0x90, {}},
      {"check byte wrong", "AAAAAA9669 0004 000090 95", FRAME_BAD_CHECK, 0, {}},
      {"check over data wrong", "AAAAAA9669 0006 000090 0103 95", FRAME_BAD_CHECK, 0, {}},
      {"preamble wrong", "AAAAAA9668 0004 000090 94", FRAME_BAD_PREAMBLE, 0, {}},
      {"preamble shifted", "AAAA9669 0004 000090 94 00", FRAME_BAD_PREAMBLE, 0, {}},
      {"head only", "AAAAAA9669 0004", FRAME_SHORT, 0, {}},
      {"shorter than a head", "AAAAAA96", FRAME_SHORT, 0, {}},
      {"body cut short", "AAAAAA9669 0006 000090 01", FRAME_SHORT, 0, {}},
      {"bytes beyond the length", "AAAAAA9669 0004 000090 94 00", FRAME_BAD_LENGTH, 0, {}},
      {"length below the status", "AAAAAA9669 0003 0000 93", FRAME_BAD_LENGTH, 0, {}},
      {"length zero", "AAAAAA9669 0000", FRAME_BAD_LENGTH, 0, {}},
      {"length beyond the maximum", "AAAAAA9669 FFFF 000090", FRAME_BAD_LENGTH, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes f = hex(c.frame);
    sam_reply r{};
    frame_result got = sam_decode_reply(f.data(), f.size(), &r);
    EXPECT_EQ(got, c.result) << frame_result_name(got);
    if (c.result == FRAME_OK) {
      EXPECT_EQ(r.sw3, c.sw3);
      EXPECT_EQ(Bytes(r.data, r.data + r.len), c.data);
    }
  }
}

// Every status the SAM sends maps to one code of ours; the retcode keeps the status.
TEST(SamStatus, EveryStatusHasItsCode) {
  struct Case {
    uint8_t sw3;
    const char* code;
    const char* retcode;
  } cases[] = {
      {0x80, "-2", "0x80"},  {0x81, "-3", "0x81"},  {0x41, "-9", "0x41"},
      {0x40, "-10", "0x40"}, {0x10, "-11", "0x10"}, {0x11, "-11", "0x11"},
      {0x21, "-11", "0x21"}, {0x24, "-12", "0x24"}, {0x31, "-13", "0x31"},
      {0x32, "-13", "0x32"}, {0x33, "-13", "0x33"}, {0x60, "-14", "0x60"},
      {0x66, "-15", "0x66"}, {0x91, "-16", "0x91"}, {0x77, "-12", "0x24"},
  };
  for (const Case& c : cases) {
    const char* retcode = nullptr;
    enum outcome o = sam_status_outcome(c.sw3, &retcode);
    record r;
    record_set_outcome_retcode(&r, o, retcode, nullptr);
    EXPECT_STREQ(r.values[F_CODE], c.code) << std::hex << int(c.sw3);
    EXPECT_STREQ(r.values[F_RETCODE], c.retcode) << std::hex << int(c.sw3);
    EXPECT_NE(std::string(r.values[F_RETMSG]), "");
  }
}

TEST(CardText, Utf16IsDecodedAndPaddingDropped) {
  struct Case {
    const char* what;
    Bytes in;
    std::string out;
  } cases[] = {
      {"blanks after the text", {'A', 0, 0x2D, 0x4E, ' ', 0, ' ', 0}, "A中"},
      {"NUL padding", {'1', 0, 0, 0, 0, 0}, "1"},
      {"inner blank kept", {'a', 0, ' ', 0, 'b', 0, ' ', 0}, "a b"},
      {"all blank", {' ', 0, ' ', 0}, ""},
      {"surrogate pair", {0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
      {"unpaired surrogate", {0x3D, 0xD8, 'x', 0}, "\xEF\xBF\xBDx"},
      {"odd byte ignored", {'z', 0, 'q'}, "z"},
  };
  for (const Case& c : cases) {
    char out[64];
    utf16le_to_utf8(c.in.data(), c.in.size(), out, sizeof out);
    EXPECT_EQ(std::string(out), c.out) << c.what;
  }
  // Output that does not fit is cut at a whole character.
  const Bytes three = {0x2D, 0x4E, 0x2D, 0x4E};
  char small[5];
  utf16le_to_utf8(three.data(), three.size(), small, sizeof small);
  EXPECT_EQ(std::string(small), "中");
}

TEST(CardText, CodeTables) {
  EXPECT_STREQ(sex_name("1"), "男");
  EXPECT_STREQ(sex_name("2"), "女");
  EXPECT_EQ(sex_name("5"), nullptr);
  const std::map<std::string, const char*> nations = {
      {"01", "汉"}, {"03", "回"}, {"10", "朝鲜"}, {"44", "俄罗斯"}, {"56", "基诺"},
      {"97", "其他"}, {"98", "外国血统中国籍人士"}};
  for (const auto& [code, name] : nations) EXPECT_STREQ(nation_name(code.c_str()), name) << code;
  for (const char* bad : {"00", "57", "99", "1", "0a", "001"}) EXPECT_EQ(nation_name(bad), nullptr) << bad;
  EXPECT_STREQ(finger_name(11), "右手拇指");
  EXPECT_STREQ(finger_name(20), "左手小指");
  EXPECT_STREQ(finger_name(99), "其他不确定指位");
  EXPECT_EQ(finger_name(21), nullptr);
}

// The lengths inside a fixed-information reply must add up exactly.
TEST(CardText, FixedInformationIsSplitByItsLengths) {
  auto data = [](unsigned text, unsigned photo, int fp, size_t total) {
    Bytes d = {uint8_t(text >> 8), uint8_t(text), uint8_t(photo >> 8), uint8_t(photo)};
    if (fp >= 0) {
      d.push_back(uint8_t(fp >> 8));
      d.push_back(uint8_t(fp));
    }
    d.resize(total, 0x20);
    return d;
  };
  struct Case {
    const char* what;
    Bytes d;
    bool withFp;
    bool ok;
    size_t photo, fp;
  } cases[] = {
      {"text and photo", data(256, 1024, -1, 4 + 256 + 1024), false, true, 1024, 0},
      {"no photo", data(256, 0, -1, 4 + 256), false, true, 0, 0},
      {"with fingerprints", data(256, 1024, 1024, 6 + 256 + 2048), true, true, 1024, 1024},
      {"fingerprint read, none on the card", data(256, 1024, 0, 6 + 256 + 1024), true, true, 1024, 0},
      {"one byte more", data(256, 1024, -1, 4 + 256 + 1025), false, false, 0, 0},
      {"one byte less", data(256, 1024, -1, 4 + 256 + 1023), false, false, 0, 0},
      {"text of another size", data(254, 1024, -1, 4 + 254 + 1024), false, false, 0, 0},
      {"photo of another size", data(256, 1000, -1, 4 + 256 + 1000), false, false, 0, 0},
      {"lengths missing", Bytes{0x01}, false, false, 0, 0},
      {"fingerprint length missing", data(256, 0, -1, 4 + 256), true, false, 0, 0},
  };
  for (const Case& c : cases) {
    card_parts p{};
    int rc = card_split(c.d.data(), c.d.size(), c.withFp, &p);
    EXPECT_EQ(rc == 0, c.ok) << c.what;
    if (rc == 0) {
      const size_t lead = c.withFp ? 6 : 4;
      EXPECT_EQ(p.text, c.d.data() + lead) << c.what;
      EXPECT_EQ(p.photo_len, c.photo) << c.what;
      EXPECT_EQ(p.fp_len, c.fp) << c.what;
      EXPECT_EQ(p.fp + p.fp_len, c.d.data() + c.d.size()) << c.what;
    }
  }
}

TEST(SamId, FormattedFromTheManagementInformation) {
  const Bytes id = hex("6200 0200 FEFD3401 67120000 D4250400");
  char out[64];
  sam_id_format(id.data(), id.size(), out, sizeof out);
  EXPECT_STREQ(out, "98.02-20250110-0000004711-0000271828");
  const Bytes odd = hex("01AB");
  sam_id_format(odd.data(), odd.size(), out, sizeof out);
  EXPECT_STREQ(out, "01AB");
}

TEST(ReaderSettings, FileIsReadStrictly) {
  TempDir dir;
  const fs::path conf = dir.path() / "reader.conf";
  struct Case {
    const char* what;
    std::string text;
    bool ok;
    std::string port;
    long baud;
    int timeout;
    bool fingerprints;
    std::string decoder;
    std::string error;  // part of the message
  } cases[] = {
      {"comments and blanks", "# c\n\n  port = /dev/ttyUSB3 \r\nbaud=9600\n", true, "/dev/ttyUSB3",
       9600, 3000, true, "", ""},
      {"every key", "port=usb\ntimeout_ms=250\nfingerprints=no\nphoto_decoder=dec.so\n", true,
       "usb", 115200, 250, false, "dec.so", ""},
      {"unknown key", "port=auto\nspeed=9600\n", false, "", 0, 0, false, "", "line 2: unknown key 'speed'"},
      {"relative port", "port=ttyUSB0\n", false, "", 0, 0, false, "", "line 1: port"},
      {"odd speed", "baud=12345\n", false, "", 0, 0, false, "", "baud"},
      {"time-out too small", "timeout_ms=99\n", false, "", 0, 0, false, "", "timeout_ms"},
      {"time-out not a number", "timeout_ms=1s\n", false, "", 0, 0, false, "", "timeout_ms"},
      {"no equals sign", "port\n", false, "", 0, 0, false, "", "key=value"},
      {"byte order mark first", "\xEF\xBB\xBFport=usb\n", true, "usb", 115200, 3000, true, "", ""},
      {"byte order mark elsewhere", "baud=9600\n\xEF\xBB\xBFport=usb\n", false, "", 0, 0, false, "",
       "line 2: unknown key"},
      {"fingerprints other", "fingerprints=true\n", false, "", 0, 0, false, "", "fingerprints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(conf, c.text);
    reader_settings s;
    char err[256] = "";
    int rc = settings_load(conf.c_str(), &s, err, sizeof err);
    ASSERT_EQ(rc == 0, c.ok) << err;
    if (c.ok) {
      EXPECT_EQ(std::string(s.port), c.port);
      EXPECT_EQ(s.baud, c.baud);
      EXPECT_EQ(s.timeout_ms, c.timeout);
      EXPECT_EQ(s.fingerprints, c.fingerprints);
      EXPECT_EQ(std::string(s.photo_decoder), c.decoder);
    } else {
      EXPECT_NE(std::string(err).find(c.error), std::string::npos) << err;
    }
  }
  reader_settings s;
  char err[64];
  ASSERT_EQ(settings_load((dir.path() / "missing.conf").c_str(), &s, err, sizeof err), 0);
  EXPECT_STREQ(s.port, "auto");
  EXPECT_EQ(s.baud, 115200);
}

// A sysfs tree of our own: a USB-serial port, a CDC-ACM port, a built-in port.
TEST(SerialDiscovery, FindsThePortOfAListedReader) {
  TempDir dir;
  const fs::path root = dir.path();
  auto device = [&](const std::string& usb, const std::string& vid, const std::string& pid) {
    fs::create_directories(root / "devices" / usb);
    writeFile(root / "devices" / usb / "idVendor", vid + "\n");
    writeFile(root / "devices" / usb / "idProduct", pid + "\n");
  };
  device("1-1", "10c4", "ea60");
  device("1-2", "1a2b", "0001");
  fs::create_directories(root / "devices/1-1/1-1:1.0/ttyUSB0");
  fs::create_directories(root / "devices/1-2/1-2:1.0");
  fs::create_directories(root / "devices/platform/serial8250/tty/ttyS0");
  fs::create_directories(root / "class/tty/ttyUSB0");
  fs::create_directories(root / "class/tty/ttyACM0");
  fs::create_directories(root / "class/tty/ttyS0");
  fs::create_directory_symlink(root / "devices/1-1/1-1:1.0/ttyUSB0", root / "class/tty/ttyUSB0/device");
  fs::create_directory_symlink(root / "devices/1-2/1-2:1.0", root / "class/tty/ttyACM0/device");
  fs::create_directory_symlink(root / "devices/platform/serial8250", root / "class/tty/ttyS0/device");

  struct Case {
    std::vector<std::array<unsigned, 2>> ids;
    std::string port;  // "" for none
  } cases[] = {
      {{{0x10c4, 0xea60}}, "/dev/ttyUSB0"},
      {{{0x1a2b, 0x0001}}, "/dev/ttyACM0"},
      {{{0x1a2b, 0x0001}, {0x10c4, 0xea60}}, "/dev/ttyACM0"},  // name order: ACM before USB
      {{{0x1a2b, 0x0002}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    unsigned ids[4][2];
    for (size_t i = 0; i < c.ids.size(); ++i) ids[i][0] = c.ids[i][0], ids[i][1] = c.ids[i][1];
    char path[64] = "";
    int found = serial_find_port(root.c_str(), ids, c.ids.size(), path, sizeof path);
    EXPECT_EQ(found != 0, !c.port.empty()) << c.port;
    if (found) {
      EXPECT_EQ(std::string(path), c.port);
    }
  }

  // A port the service may not open: its USB device, found from the port's
  // path (a by-id link followed), is named in the -7 reply with what to do.
  fs::create_directories(root / "dev/serial/by-id");
  writeFile(root / "dev/ttyUSB0", "");
  writeFile(root / "dev/ttyS0", "");
  fs::create_symlink(root / "dev/ttyUSB0", root / "dev/serial/by-id/usb-Reader-if00-port0");
  unsigned v = 0, p = 0;
  ASSERT_EQ(serial_usb_id(root.c_str(), (root / "dev/serial/by-id/usb-Reader-if00-port0").c_str(), &v, &p), 0);
  EXPECT_EQ(v, 0x10c4u);
  EXPECT_EQ(p, 0xea60u);
  EXPECT_EQ(serial_usb_id(root.c_str(), (root / "dev/ttyS0").c_str(), &v, &p), -1);
  EXPECT_EQ(serial_usb_id(root.c_str(), (root / "dev/ttyUSB9").c_str(), &v, &p), -1);
}

// The time bytes take on a serial line (10 bits a byte), rounded up; a
// transport without a line speed adds nothing.
TEST(Frame, LineTime) {
  EXPECT_EQ(sam_line_ms(2321, 9600), 2418);  // a read with fingerprints
  EXPECT_EQ(sam_line_ms(2321, 115200), 202);
  EXPECT_EQ(sam_line_ms(1, 115200), 1);
  EXPECT_EQ(sam_line_ms(0, 9600), 0);
  EXPECT_EQ(sam_line_ms(4096, 0), 0);
}

TEST(AccessDenied, ReplySaysHowToGrantTheReader) {
  char detail[512] = "10c4:ea60 smart-card interface: libusb_open: LIBUSB_ERROR_ACCESS";
  access_advice(detail, sizeof detail, 0x10c4, 0xea60, 0);
  const std::string unlisted = detail;
  EXPECT_TRUE(unlisted.starts_with("10c4:ea60 smart-card interface: libusb_open")) << unlisted;
  EXPECT_NE(unlisted.find("'10c4:ea60  card reader'"), std::string::npos) << unlisted;
  EXPECT_NE(unlisted.find("/etc/opt/corvellewebapi/readers.list"), std::string::npos) << unlisted;
  EXPECT_NE(unlisted.find("udevadm trigger --action=change --subsystem-match=usb"), std::string::npos)
      << unlisted;
  // Listed already: the rule has not been applied, or the user is not in the group.
  std::snprintf(detail, sizeof detail, "/dev/ttyUSB0: Permission denied");
  access_advice(detail, sizeof detail, 0x1a2b, 0x0001, 1);
  const std::string listed = detail;
  EXPECT_NE(listed.find("1a2b:0001 is in readers.list"), std::string::npos) << listed;
  EXPECT_NE(listed.find("udevadm trigger"), std::string::npos) << listed;
  EXPECT_NE(listed.find("group corvelle"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("add the line"), std::string::npos) << listed;
  // A short buffer is cut, never overrun.
  char small[24] = "x";
  access_advice(small, sizeof small, 0x10c4, 0xea60, 0);
  EXPECT_EQ(std::strlen(small), sizeof small - 1);
}

TEST(PhotoPlugin, FailuresSayWhy) {
  uint8_t photo[1024];
  emu_photo(photo);
  char why[384] = "";
  char* bmp = photo_decode(CORVELLE_TEST_DECODER, photo, sizeof photo, why, sizeof why);
  ASSERT_NE(bmp, nullptr) << why;
  EXPECT_EQ(std::string(bmp).substr(0, 4), "Qk1G");  // "BMF": BM and the size 70
  free(bmp);

  struct Case {
    std::string lib;
    bool emulatorPhoto;
    std::string reason;
  } cases[] = {
      {"/nonexistent/libdecoder.so", true, "照片解码插件无法加载"},
      {"libc.so.6", true, "照片解码插件无法加载"},  // relative: never through the search path
      {CORVELLE_TEST_LIBC, true, "缺少函数 corvelle_photo_decode_v1"},
      {CORVELLE_TEST_DECODER, false, "插件返回 7"},
  };
  for (const Case& c : cases) {
    uint8_t other[1024] = {};
    why[0] = '\0';
    char* out = photo_decode(c.lib.c_str(), c.emulatorPhoto ? photo : other, 1024, why, sizeof why);
    EXPECT_EQ(out, nullptr) << c.lib;
    free(out);
    EXPECT_NE(std::string(why).find(c.reason), std::string::npos) << c.lib << ": " << why;
  }
}

// Under systemd (INVOCATION_ID set) a plug-in that cannot be loaded names
// the unit setting that is the likely cause; run by hand, it does not.
TEST(PhotoPlugin, UnderSystemdALoadFailureNamesTheUnitSetting) {
  uint8_t photo[1024];
  emu_photo(photo);
  struct Case {
    std::string lib;
    std::string hint;  // "" = none
  } cases[] = {
      {"/tmp/corvelle-no-such-dir/libdecoder.so", "the unit's PrivateTmp=yes"},
      {"/var/tmp/corvelle-no-such-dir/libdecoder.so", "the unit's PrivateTmp=yes"},
      {"/home/corvelle-no-such-user/libdecoder.so", "the unit's ProtectHome=yes"},
      {"/nonexistent/libdecoder.so", "the unit's sandbox (ProtectSystem=strict"},
      {"/tmpfoo/libdecoder.so", "the unit's sandbox (ProtectSystem=strict"},  // not below /tmp
      {CORVELLE_TEST_LIBC, ""},  // loaded, but without the function: no sandbox at fault
  };
  const char* saved = std::getenv("INVOCATION_ID");
  const std::string savedValue = saved ? saved : "";
  for (bool underSystemd : {true, false}) {
    if (underSystemd) {
      ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    } else {
      ::unsetenv("INVOCATION_ID");
    }
    for (const Case& c : cases) {
      char why[768] = "";
      char* out = photo_decode(c.lib.c_str(), photo, sizeof photo, why, sizeof why);
      EXPECT_EQ(out, nullptr) << c.lib;
      free(out);
      const std::string w = why;
      if (underSystemd && !c.hint.empty()) {
        EXPECT_NE(w.find(c.hint), std::string::npos) << c.lib << ": " << w;
        EXPECT_NE(w.find("install it in /opt/corvellewebapi/plugins/ or /usr/local/lib/corvellewebapi/"),
                  std::string::npos) << w;
      } else {
        EXPECT_EQ(w.find("under systemd"), std::string::npos) << c.lib << ": " << w;
      }
    }
  }
  if (saved) {
    ::setenv("INVOCATION_ID", savedValue.c_str(), 1);
  } else {
    ::unsetenv("INVOCATION_ID");
  }
}

// Each reply is checked against the command it answers.
TEST(SamReply, FitsItsCommand) {
  struct Case {
    uint16_t cmd;
    uint8_t sw3;
    size_t len;
    bool fits;
  } cases[] = {
      {0x11FF, 0x90, 0, true},   {0x11FF, 0x90, 4, false},  {0x11FF, 0x60, 0, true},
      {0x11FF, 0x60, 2, false},  {0x11FF, 0x9F, 0, false},  {0x10FF, 0x90, 0, true},
      {0x10FF, 0x90, 1, false},  {0x12FF, 0x90, 16, true},  {0x12FF, 0x90, 0, false},
      {0x12FF, 0x90, 20, false}, {0x12FF, 0x91, 0, true},   {0x2001, 0x9F, 0, true},
      {0x2001, 0x9F, 4, true},   {0x2001, 0x9F, 6, false},  {0x2001, 0x90, 0, false},
      {0x2001, 0x80, 0, true},   {0x2001, 0x80, 4, false},  {0x2002, 0x90, 0, true},
      {0x2002, 0x90, 8, true},   {0x2002, 0x90, 4, false},  {0x2002, 0x81, 0, true},
      {0x3010, 0x90, 1290, true}, {0x3010, 0x90, 0, false}, {0x3010, 0x21, 0, true},
      {0x3001, 0x9F, 1284, false}, {0x3003, 0x90, 70, true}, {0x3003, 0x90, 0, true},
      {0x3003, 0x90, 72, false}, {0x3003, 0x90, 4096, false}, {0x3003, 0x90, 35, false},
      {0x3003, 0x91, 0, true},
  };
  static const uint8_t data[4096] = {};
  for (const Case& c : cases) {
    sam_reply r{0, 0, c.sw3, data, c.len};
    EXPECT_EQ(sam_reply_fits(uint8_t(c.cmd >> 8), uint8_t(c.cmd), &r), c.fits)
        << std::hex << c.cmd << " SW " << int(c.sw3) << std::dec << " with " << c.len << " bytes";
  }
}

// The serial link over a packet socket, so that each write the tool makes
// arrives as one packet. The peer answers with bytes one packet each.
TEST(SerialLink, OneWritePerRequestStrayBytesAndHangUp) {
  const Bytes status = hex("AAAAAA9669 0004 000090 94");
  struct Case {
    const char* what;
    Bytes reply;
    bool hangUp;  // the peer closes after the reply
    exchange_result result;
  } cases[] = {
      {"plain reply", status, false, EX_OK},
      {"bytes from a bridge first", [&] { Bytes b = hex("00FF13"); b.insert(b.end(), status.begin(), status.end()); return b; }(), false, EX_OK},
      {"an extra AA first", [&] { Bytes b = hex("AA"); b.insert(b.end(), status.begin(), status.end()); return b; }(), false, EX_OK},
      {"noise only", hex("00FF13AA01020304"), false, EX_BAD_FRAME},
      {"hang-up", {}, true, EX_GONE},
      {"half a reply, then hang-up", hex("AAAAAA9669 00"), true, EX_GONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    sam_link* link = serial_link_from_fd(fds[0], "test-port");
    ASSERT_NE(link, nullptr);
    std::vector<ssize_t> packets;
    std::thread peer([&] {
      uint8_t in[256];
      packets.push_back(recv(fds[1], in, sizeof in, 0));
      for (uint8_t b : c.reply) send(fds[1], &b, 1, MSG_NOSIGNAL);
      if (c.hangUp) close(fds[1]);
    });
    uint8_t buf[SAM_MAX_BODY];
    sam_reply r{};
    frame_result why;
    const auto start = std::chrono::steady_clock::now();
    exchange_result got = sam_exchange(link, 0x11, 0xFF, nullptr, 0, c.result == EX_BAD_FRAME ? 300 : 5000,
                                       buf, &r, &why);
    const auto took = std::chrono::steady_clock::now() - start;
    peer.join();
    link->close(link);
    if (!c.hangUp) close(fds[1]);
    EXPECT_EQ(got, c.result) << link->detail;
    EXPECT_EQ(packets, std::vector<ssize_t>{10});  // the whole request in one write
    if (got == EX_OK) {
      EXPECT_EQ(r.sw3, 0x90);
    }
    if (c.result == EX_BAD_FRAME) {
      EXPECT_EQ(why, FRAME_BAD_PREAMBLE);
    }
    if (c.hangUp) {
      EXPECT_LT(took, std::chrono::seconds(1));  // at once, not at the time limit
    }
  }
}

// ---- The USB transport over a fake transfer layer ----

// The fake device: the emulated SAM behind endpoints 0x02/0x06 (out) and
// 0x81/0x85 (in), with a log of the handle operations.
struct FakeUsb {
  sam_emu emu;
  Bytes head;     // request head received on 0x02
  Bytes pending;  // reply bytes not yet read
  bool replyHeadRead = false;
  int openResult = 0, claimResult = 0, detachResult = 0;
  bool kernelDriver = false;
  std::vector<std::string> calls;
  int opened = 0, claimed = 0;
  std::vector<unsigned char> endpoints;
  Bytes addressReply;  // when set, the whole reply frame to 30 03
  uint16_t lateCmd = 0;  // the reply to this request comes only after its time-out
  Bytes late;            // such a reply: it arrives before the next open
  bool stopOnRead = false;  // waiting for a reply head brings SIGTERM
  bool unplugged = false;   // every transfer finds the device gone

  static FakeUsb* self;
  static int open(void*, void** h) {
    self->calls.push_back("open");
    self->pending.insert(self->pending.end(), self->late.begin(), self->late.end());
    self->late.clear();
    if (self->openResult) return self->openResult;
    self->opened++;
    *h = self;
    return 0;
  }
  static int active(void*, int) { return self->kernelDriver ? 1 : 0; }
  static int detach(void*, int) {
    self->calls.push_back("detach");
    if (self->detachResult) return self->detachResult;
    self->kernelDriver = false;
    return 0;
  }
  static int attach(void*, int) {
    self->calls.push_back("attach");
    self->kernelDriver = true;
    return 0;
  }
  static int claim(void*, int iface) {
    self->calls.push_back("claim " + std::to_string(iface));
    if (self->claimResult) return self->claimResult;
    self->claimed++;
    return 0;
  }
  static int release(void*, int iface) {
    self->calls.push_back("release " + std::to_string(iface));
    self->claimed--;
    return 0;
  }
  static void close(void*) {
    self->calls.push_back("close");
    self->opened--;
  }
  static int bulk(void*, unsigned char ep, unsigned char* data, int len, int* done,
                  unsigned timeout) {
    self->endpoints.push_back(ep);
    *done = 0;
    if (self->unplugged) return LIBUSB_ERROR_NO_DEVICE;
    if (ep == USB_EP_HEAD_OUT) {
      self->head.assign(data, data + len);
      *done = len;
      return 0;
    }
    if (ep == USB_EP_BODY_OUT) {
      emu_feed(&self->emu, self->head.data(), self->head.size());
      emu_feed(&self->emu, data, static_cast<size_t>(len));
      static uint8_t out[EMU_BUF];
      size_t n = 0;
      Bytes reply;
      if (emu_next_reply(&self->emu, out, sizeof out, &n)) reply.assign(out, out + n);
      if (!self->addressReply.empty() && len >= 2 && data[0] == 0x30 && data[1] == 0x03)
        reply = self->addressReply;
      if (len >= 2 && self->lateCmd == (data[0] << 8 | data[1])) {
        self->late = reply;
        self->lateCmd = 0;
      } else {
        self->pending.insert(self->pending.end(), reply.begin(), reply.end());
      }
      *done = len;
      return 0;
    }
    // In endpoints: 0x81 gives the head (up to 7 bytes), 0x85 what follows it;
    // with nothing there, the transfer waits out its time.
    if (self->pending.empty()) {
      if (ep == USB_EP_HEAD_IN && self->stopOnRead) {
        self->stopOnRead = false;
        raise(SIGTERM);
      }
      usleep(std::min(timeout, 100u) * 1000);
      return LIBUSB_ERROR_TIMEOUT;
    }
    size_t n = std::min(self->pending.size(), static_cast<size_t>(len));
    if (ep == USB_EP_HEAD_IN) n = std::min<size_t>(n, SAM_HEAD_LEN);
    std::memcpy(data, self->pending.data(), n);
    self->pending.erase(self->pending.begin(), self->pending.begin() + static_cast<long>(n));
    *done = static_cast<int>(n);
    return 0;
  }
  static constexpr usb_ops ops = {open, active, detach, attach, claim, release, close, bulk};
};
FakeUsb* FakeUsb::self = nullptr;

class UsbTransport : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeUsb::self = &fake_;
    ::unsetenv("RUNTIME_DIRECTORY");  // the mark is kept in the working directory
    old_ = fs::current_path();
    fs::current_path(dir_.path());  // card.read is kept in the working directory
    settings_defaults(&settings_);
    settings_.timeout_ms = 300;
  }
  void TearDown() override {
    fs::current_path(old_);
    FakeUsb::self = nullptr;
  }
  void emulate(const std::vector<std::string>& options) {
    emu_config cfg{};
    for (const auto& o : options) ASSERT_EQ(emu_parse_option(&cfg, o.c_str()), 0) << o;
    emu_init(&fake_.emu, &cfg);
  }
  sam_link* open() {
    sam_link* link = nullptr;
    char detail[256];
    EXPECT_EQ(usb_sam_open(&FakeUsb::ops, nullptr, 3, &link, detail, sizeof detail), 0) << detail;
    return link;
  }
  // Reads the card; returns the record's members by key.
  std::map<std::string, std::string> readCard(bool noPhoto = true, bool once = false) {
    sam_link* link = open();
    std::map<std::string, std::string> out;
    if (!link) return out;
    record r;
    sam_card card;
    EXPECT_EQ(sam_read_card(link, &settings_, noPhoto, once, 0, &r, &card), 0);
    link->close(link);
    sam_decode_photo(&settings_, &r, &card);  // as the tool does, the reader released
    for (int i = 0; i < CARD_KEYS; ++i) out[card_keys[i]] = r.values[i] ? r.values[i] : "";
    sam_card_free(&card);
    readmark_commit();  // as the tool does once the reply is out
    return out;
  }

  TempDir dir_;
  fs::path old_;
  FakeUsb fake_;
  reader_settings settings_;
};

TEST_F(UsbTransport, ReadsEachCardLayout) {
  struct Case {
    const char* card;
    std::map<std::string, std::string> expect;
  } cases[] = {
      {"--card=resident",
       {{"code", "0"}, {"name", "韩测试"}, {"sex", "男"}, {"nation", "回"}, {"born", "19601122"},
        {"address", "模拟省仿真市测试区样本街12号"}, {"cardno", "990102196011220119"},
        {"police", "仿真市公安局测试分局"}, {"userlifeb", "20150601"}, {"userlifee", "长期"},
        {"CardType", ""}, {"EngName", ""}, {"PassID", ""}}},
      {"--card=foreign",
       {{"code", "0"}, {"name", "张样本"}, {"EngName", "ZHANG, EXAMPLE TESTER"}, {"sex", "女"},
        {"nation", "UTO"}, {"cardno", "UTO990123456789"}, {"born", "19800101"},
        {"userlifeb", "20200101"}, {"userlifee", "20300101"}, {"CertVol", "20"},
        {"police", "9900"}, {"CardType", "I"}, {"address", ""}}},
      {"--card=hkmt",
       {{"code", "0"}, {"name", "李演示"}, {"sex", "男"}, {"nation", ""}, {"born", "19950630"},
        {"address", "虚拟省测试市示范路3号"}, {"cardno", "990103199506300014"},
        {"police", "虚拟市公安局"}, {"userlifeb", "20210101"}, {"userlifee", "20260101"},
        {"PassID", "H99123456"}, {"IssuesTimes", "01"}, {"CardType", "J"}}},
      {"--card=unknown", {{"code", "-10"}, {"retcode", "0x09"}, {"name", ""}, {"CardType", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    emulate({c.card});
    auto v = readCard();
    for (const auto& [key, value] : c.expect) EXPECT_EQ(v[key], value) << key;
    EXPECT_EQ(v["FpData"], "");
    EXPECT_EQ(v["photobase64"], "");
  }
}

TEST_F(UsbTransport, FingerprintsAndTheAppendedAddress) {
  emulate({"--fingerprints", "--appended-address"});
  auto v = readCard();
  EXPECT_EQ(v["code"], "0");
  EXPECT_EQ(v["address"], "模拟省仿真市新址路7号");
  EXPECT_EQ(v["FpDescribe"], "右手拇指,左手食指");
  EXPECT_EQ(v["FpFingerName1"], "右手拇指");
  EXPECT_EQ(v["FpQuality1"], "87");
  EXPECT_EQ(v["FpRegResult1"], "注册成功");
  EXPECT_EQ(v["FpFingerName2"], "左手食指");
  EXPECT_EQ(v["FpQuality2"], "64");
  EXPECT_EQ(v["FpData"].size(), 1368u);      // Base64 of 1024 bytes
  EXPECT_EQ(v["FpFeature1"].size(), 684u);   // of 512
  EXPECT_TRUE(v["FpData"].starts_with(v["FpFeature1"].substr(0, 680)));
  // With fingerprints switched off in the settings, the plain read is used.
  settings_.fingerprints = false;
  emulate({"--fingerprints"});
  v = readCard();
  EXPECT_EQ(v["code"], "0");
  EXPECT_EQ(v["FpData"], "");
  EXPECT_EQ(v["FpFingerName1"], "");
}

// The photo is decoded after the appended address was asked for and the
// reader released; the reply to that request must not overwrite the photo.
TEST_F(UsbTransport, PhotoOutlivesTheAppendedAddressReply) {
  emulate({"--appended-address"});
  Bytes data(70, 0);
  const char16_t address[] = u"模拟省仿真市长址路9号";
  for (size_t i = 0; address[i]; ++i) {
    data[2 * i] = static_cast<uint8_t>(address[i]);
    data[2 * i + 1] = static_cast<uint8_t>(address[i] >> 8);
  }
  for (size_t i = 2 * std::char_traits<char16_t>::length(address); i < data.size(); i += 2)
    data[i] = 0x20;
  const size_t body = 3 + data.size() + 1;
  Bytes frame = {0xAA, 0xAA, 0xAA, 0x96, 0x69, uint8_t(body >> 8), uint8_t(body), 0x00, 0x00, 0x90};
  frame.insert(frame.end(), data.begin(), data.end());
  frame.push_back(sam_xor(frame.data() + 5, frame.size() - 5));
  fake_.addressReply = frame;
  std::snprintf(settings_.photo_decoder, sizeof settings_.photo_decoder, "%s", CORVELLE_TEST_DECODER);
  auto v = readCard(/*noPhoto=*/false);
  EXPECT_EQ(v["code"], "0");
  EXPECT_EQ(v["errmsg"], "");
  EXPECT_EQ(v["address"], "模拟省仿真市长址路9号");
  EXPECT_TRUE(v["photobase64"].starts_with("Qk1G")) << v["photobase64"];
}

// Under the service's unit the working directory (reader/) is read-only; the
// read-once mark goes to the runtime directory that systemd names.
TEST_F(UsbTransport, ReadOnceMarkIsKeptInTheRuntimeDirectory) {
  const fs::path runtime = dir_.path() / "run";
  fs::create_directory(runtime);
  ASSERT_EQ(::setenv("RUNTIME_DIRECTORY", runtime.c_str(), 1), 0);
  emulate({});
  auto first = readCard(true, /*once=*/true);
  auto second = readCard(true, /*once=*/true);
  const bool inRuntime = fs::exists(runtime / "card.read"), inCwd = fs::exists(dir_.path() / "card.read");
  ::unsetenv("RUNTIME_DIRECTORY");
  EXPECT_EQ(first["code"], "0");
  EXPECT_EQ(second["code"], "-3");
  EXPECT_TRUE(inRuntime);
  EXPECT_FALSE(inCwd);
  // The mark names the card by a keyed digest of its number; mark and key
  // are readable by their owner only.
  const std::string mark = testsupport::readFile(runtime / "card.read");
  EXPECT_TRUE(mark.starts_with("siphash24:")) << mark;
  EXPECT_EQ(mark.find(first["cardno"]), std::string::npos);
  for (const char* name : {"card.read", "card.key"}) {
    struct stat st {};
    ASSERT_EQ(stat((runtime / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// The mark is a keyed digest: not the plain FNV-1a of the number (which an
// enumeration of the number's structure reverses), and different under
// another key, so a copy of the mark alone does not tell the number.
TEST(ReadMark, KeyedDigestOfTheCardNumber) {
  // SipHash-2-4's published test vector: key 00..0f, message 00..0e.
  uint8_t key[16], msg[15];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(readmark_siphash(key, msg, sizeof msg), 0xa129ca6149be45e5u);
  EXPECT_EQ(readmark_siphash(key, msg, 0), 0x726fdb47dd0e0e31u);
  EXPECT_EQ(readmark_siphash(key, msg, 8), 0x93f5f5799a932462u);

  const char* cardno = "990102196011220119";
  uint64_t fnv = 0xcbf29ce484222325u;
  for (const char* p = cardno; *p; ++p) fnv = (fnv ^ static_cast<unsigned char>(*p)) * 0x100000001b3u;
  char fnvHex[17];
  std::snprintf(fnvHex, sizeof fnvHex, "%016llx", static_cast<unsigned long long>(fnv));
  char a[40], b[40];
  readmark_digest(key, cardno, a);
  key[0] ^= 1;
  readmark_digest(key, cardno, b);
  EXPECT_STRNE(a, b);
  EXPECT_EQ(std::string(a).find(fnvHex), std::string::npos) << a;
  EXPECT_TRUE(std::string(a).starts_with("siphash24:")) << a;
  EXPECT_EQ(std::strlen(a), std::strlen("siphash24:") + 16 + 1);
}

// What lies at the mark's place is never followed, blocked on or trusted:
// a FIFO (opening it would wait for a writer for ever), a link, a key of
// another form.
TEST(ReadMark, OddFilesAtTheMarkNeitherHangNorMatch) {
  TempDir dir;
  const fs::path run = dir.path() / "run";
  fs::create_directory(run);
  ASSERT_EQ(::setenv("RUNTIME_DIRECTORY", run.c_str(), 1), 0);
  const char* cardno = "990102196011220119";
  const fs::path mark = run / "card.read";

  ASSERT_EQ(mkfifo(mark.c_str(), 0600), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(readmark_matches(cardno));
  EXPECT_FALSE(readmark_exists());
  readmark_pending(cardno);
  readmark_commit();  // replaces the FIFO, never opens it
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(mark)));
  EXPECT_TRUE(readmark_matches(cardno));
  EXPECT_FALSE(readmark_matches("990102196011220127"));
  const std::string first = testsupport::readFile(mark);

  // A link at the mark's place: replaced, its target untouched.
  const fs::path target = dir.path() / "target";
  testsupport::writeFile(target, "keep");
  fs::remove(mark);
  fs::create_symlink(target, mark);
  EXPECT_FALSE(readmark_matches(cardno));
  readmark_pending(cardno);
  readmark_commit();
  EXPECT_EQ(testsupport::readFile(target), "keep");
  EXPECT_TRUE(readmark_matches(cardno));

  // A damaged key names no card; the next mark comes with a new key.
  testsupport::writeFile(run / "card.key", "not a key\n");
  EXPECT_FALSE(readmark_matches(cardno));
  readmark_pending(cardno);
  readmark_commit();
  EXPECT_TRUE(readmark_matches(cardno));
  EXPECT_NE(testsupport::readFile(mark), first);

  // Nothing is written until the commit, and a cleared reader drops it.
  fs::remove(mark);
  readmark_pending(cardno);
  EXPECT_FALSE(fs::exists(mark));
  readmark_clear();
  readmark_commit();
  EXPECT_FALSE(fs::exists(mark));
  ::unsetenv("RUNTIME_DIRECTORY");
}

// A reply that came after its exchange had timed out waits in the device;
// the next run reads the endpoints empty before its first request instead of
// staying one reply behind for ever.
TEST_F(UsbTransport, LateReplyOfAnEarlierRunIsDrained) {
  emulate({});
  fake_.lateCmd = 0x12FF;
  auto samId = [&] {
    sam_link* link = open();
    record r;
    sam_card card;
    if (link) {
      sam_read_id(link, &settings_, &r, &card);
      link->close(link);
    }
    return std::pair<std::string, std::string>(r.values[F_CODE], r.values[F_RETMSG] ? r.values[F_RETMSG] : "");
  };
  EXPECT_EQ(samId().first, "-17");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_EQ(samId(), (std::pair<std::string, std::string>("0", "98.02-20250110-0000004711-0000271828")));
  }
}

// SIGTERM in the middle of an exchange: the transfer gives up at once and
// closing the link releases the interface and gives the kernel driver back.
TEST_F(UsbTransport, StopRequestEndsTheExchangeAndReleasesTheReader) {
  stop_install();
  emulate({"--fault=silent:3010"});  // the read of the card never gets its reply
  settings_.timeout_ms = 20000;
  fake_.kernelDriver = true;
  sam_link* link = open();
  ASSERT_NE(link, nullptr);
  EXPECT_FALSE(fake_.kernelDriver);
  fake_.stopOnRead = true;  // SIGTERM comes while the tool waits for that reply
  record r;
  sam_card card;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sam_read_card(link, &settings_, true, false, 0, &r, &card), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(stop_requested());
  link->close(link);
  sam_card_free(&card);
  stop_clear();
  EXPECT_FALSE(stop_requested());
  EXPECT_EQ(fake_.claimed, 0);
  EXPECT_EQ(fake_.opened, 0);
  EXPECT_TRUE(fake_.kernelDriver);
  EXPECT_EQ(std::vector<std::string>(fake_.calls.end() - 3, fake_.calls.end()),
            (std::vector<std::string>{"release 3", "attach", "close"}));
}

// A reader unplugged during the run is reported as gone, at once.
TEST_F(UsbTransport, UnpluggedReaderIsReportedDisconnected) {
  emulate({});
  settings_.timeout_ms = 20000;
  sam_link* link = open();
  ASSERT_NE(link, nullptr);
  fake_.unplugged = true;
  record r;
  sam_card card;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sam_read_card(link, &settings_, true, false, 0, &r, &card), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  link->close(link);
  sam_card_free(&card);
  EXPECT_STREQ(r.values[F_CODE], "-4");
  EXPECT_NE(std::string(r.values[F_ERRMSG]).find("disconnected"), std::string::npos)
      << r.values[F_ERRMSG];
}

TEST_F(UsbTransport, SamWithoutTheFingerprintCommandIsReadWithoutFingerprints) {
  emulate({"--no-fp-command", "--fingerprints"});
  auto v = readCard();
  EXPECT_EQ(v["code"], "0");
  EXPECT_EQ(v["name"], "韩测试");
  EXPECT_EQ(v["FpData"], "");
}

TEST_F(UsbTransport, FaultsAndStatusesGiveTheirCodes) {
  struct Case {
    std::vector<std::string> options;
    std::string code, retcode;
  } cases[] = {
      {{"--fault=badcheck:3010"}, "-18", "0x06"},
      {{"--fault=silent:2001"}, "-17", "0x05"},
      {{"--fault=short:3010"}, "-17", "0x05"},
      {{"--fault=lenbig:2002"}, "-17", "0x05"},
      {{"--fault=lentiny:11FF"}, "-18", "0x06"},
      {{"--fault=badpreamble"}, "-18", "0x06"},
      {{"--fault=innerlen:3010"}, "-18", "0x06"},
      {{"--card=none"}, "-2", "0x80"},
      {{"--remove-after=find"}, "-3", "0x81"},
      {{"--remove-after=select"}, "-9", "0x41"},
      {{"--status=3010:33"}, "-13", "0x33"},
      {{"--status=11FF:66"}, "-15", "0x66"},
      {{"--needs-reset"}, "0", "0x90"},
      {{"--status=11FF:60"}, "-14", "0x60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    emulate(c.options);
    auto v = readCard();
    EXPECT_EQ(v["code"], c.code);
    EXPECT_EQ(v["retcode"], c.retcode);
    if (c.code != "0") {
      EXPECT_EQ(v["name"], "");
    }
    // A missing card needs no explanation; every failure of the reader names its step.
    if (c.code != "0" && c.code != "-2") {
      EXPECT_NE(v["errmsg"], "");
    }
  }
}

TEST_F(UsbTransport, SamIdOverTheEndpoints) {
  emulate({});
  sam_link* link = open();
  ASSERT_NE(link, nullptr);
  record r;
  sam_card card;
  sam_read_id(link, &settings_, &r, &card);
  link->close(link);
  EXPECT_STREQ(r.values[F_CODE], "0");
  EXPECT_STREQ(r.values[F_RETMSG], "98.02-20250110-0000004711-0000271828");
  // The in endpoints are read empty first; then heads go out on 0x02 and come
  // in on 0x81, bodies on 0x06 and 0x85.
  const std::vector<unsigned char> exchange = {0x02, 0x06, 0x81, 0x85};
  ASSERT_EQ(fake_.endpoints.size(), 10u);  // drain, status, then id
  EXPECT_EQ(std::vector<unsigned char>(fake_.endpoints.begin(), fake_.endpoints.begin() + 2),
            (std::vector<unsigned char>{0x81, 0x85}));
  EXPECT_EQ(std::vector<unsigned char>(fake_.endpoints.begin() + 2, fake_.endpoints.begin() + 6), exchange);
  EXPECT_EQ(std::vector<unsigned char>(fake_.endpoints.begin() + 6, fake_.endpoints.end()), exchange);
}

// The interface is released and the handle closed on every way out.
TEST_F(UsbTransport, ClaimAndReleaseOnEveryWayOut) {
  struct Case {
    const char* what;
    bool kernelDriver;
    int openResult, detachResult, claimResult;
    int result;
    std::vector<std::string> calls;  // up to the close of the link
  } cases[] = {
      {"plain", false, 0, 0, 0, 0, {"open", "claim 3", "release 3", "close"}},
      {"kernel driver bound", true, 0, 0, 0, 0,
       {"open", "detach", "claim 3", "release 3", "attach", "close"}},
      {"open refused", false, LIBUSB_ERROR_ACCESS, 0, 0, LIBUSB_ERROR_ACCESS, {"open"}},
      {"detach fails", true, 0, LIBUSB_ERROR_BUSY, 0, LIBUSB_ERROR_BUSY, {"open", "detach", "close"}},
      {"claim fails", false, 0, 0, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY,
       {"open", "claim 3", "close"}},
      {"claim fails after detach", true, 0, 0, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_BUSY,
       {"open", "detach", "claim 3", "attach", "close"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.calls.clear();
    fake_.kernelDriver = c.kernelDriver;
    fake_.openResult = c.openResult;
    fake_.detachResult = c.detachResult;
    fake_.claimResult = c.claimResult;
    emulate({});
    sam_link* link = nullptr;
    char detail[256] = "";
    int rc = usb_sam_open(&FakeUsb::ops, nullptr, 3, &link, detail, sizeof detail);
    EXPECT_EQ(rc, c.result) << detail;
    if (rc == 0) {
      record r;
      sam_card card;
      sam_read_id(link, &settings_, &r, &card);
      link->close(link);
    } else {
      EXPECT_EQ(link, nullptr);
      EXPECT_NE(std::string(detail), "");
    }
    EXPECT_EQ(fake_.calls, c.calls);
    EXPECT_EQ(fake_.opened, 0);
    EXPECT_EQ(fake_.claimed, 0);
    EXPECT_EQ(fake_.kernelDriver, c.kernelDriver);
  }
}

}  // namespace
