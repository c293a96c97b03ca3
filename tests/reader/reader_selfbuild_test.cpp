// The self-build of the reader tool, with the exact three command lines the
// service runs, in a temporary installation directory that holds the tool's
// sources in reader/ and a stand-in libusb-1.0.22.tar.bz2 (its configure
// installs the host's static libusb). Slow: it compiles the tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "card_keys.h"
#include "record_check.h"
#include "temp_dir.h"
#include "tool_process.h"

namespace readertest {
namespace {

namespace fs = std::filesystem;
using testsupport::kResultKeys;
using testsupport::TempDir;

// The service's build steps, byte for byte.
constexpr const char* kBuildStep1 = "tar -xjvf libusb-1.0.22.tar.bz2";
constexpr const char* kBuildStep2 =
    "cd libusb-1.0.22 && ./configure   --prefix=`pwd`/install  --disable-udev  && make install && "
    "cp install/lib/libusb-1.0.a ../reader";
constexpr const char* kBuildStep3 = "cd reader && make clean && make TARGET=x64 ";

TEST(ReaderSelfBuild, ThreeBuildLinesProduceAWorkingTool) {
  TempDir dir;
  const fs::path reader = dir.path() / "reader";
  fs::create_directory(reader);
  for (const auto& entry : fs::directory_iterator(CORVELLE_READER_SOURCE_DIR)) {
    const fs::path& p = entry.path();
    if (p.extension() == ".c" || p.extension() == ".h" || p.filename() == "makefile" ||
        p.filename() == "readers.list")
      fs::copy_file(p, reader / p.filename());
  }
  // The version file the install puts beside the sources.
  fs::copy_file(CORVELLE_READER_VERSION_MK, reader / "version.mk");
  RunResult standin = runShell(std::string("'") + CORVELLE_STANDIN_SCRIPT + "' .", dir.path());
  ASSERT_EQ(standin.status, 0) << standin.err;
  ASSERT_TRUE(fs::exists(dir.path() / "libusb-1.0.22.tar.bz2"));

  for (const char* step : {kBuildStep1, kBuildStep2, kBuildStep3}) {
    RunResult r = runShell(step, dir.path(), {}, true);
    ASSERT_EQ(r.status, 0) << step << "\n" << r.out;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "libusb-1.0.22/install/include/libusb-1.0/libusb.h"));
  ASSERT_TRUE(fs::exists(reader / "a.out"));

  RunResult version = runShell("cd ./reader/ && ./a.out -v", dir.path(), {}, true);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "corvelle-reader " CORVELLE_VERSION);

  RunResult sam =
      runShell("cd ./reader/ && ./a.out -d ", dir.path(), {{"CORVELLE_READER_SIM", "1"}}, true);
  EXPECT_EQ(sam.status, 0);
  Record v;
  EXPECT_TRUE(parseRecord(sam.out, kResultKeys, &v));
  EXPECT_EQ(v["code"], "0");

  // The stand-in's configure takes only what the service passes.
  RunResult odd = runShell("cd libusb-1.0.22 && ./configure --enable-udev", dir.path(), {}, true);
  EXPECT_NE(odd.status, 0);
  EXPECT_NE(odd.out.find("unrecognized option"), std::string::npos) << odd.out;
}

}  // namespace
}  // namespace readertest
