// The service and the real reader tool agree on whether the simulator is on:
// for every way of switching it, GET /api/Status says "simulator":"1" and the
// start shows the Warn line exactly when the tool answers with the sample
// card's SAM id.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <string>

#include "http_client.h"
#include "install_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::httpRequest;
using testsupport::InstallFixture;

constexpr const char* kSampleSamId = "99.01-20240101-0000012345-0123456789";

std::string member(const std::string& body, const std::string& key) {
  const std::regex re("\"" + key + "\":\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(body, m, re) ? m[1].str() : "<missing>";
}

TEST(SimulatorAgreement, StatusAndStartLineMatchTheTool) {
  ::unsetenv("CORVELLE_READER_SIM");
  struct Case {
    const char* env;  // nullptr: unset
    bool file;
    bool simulates;  // the variable decides when set (empty and "0" are off), else the file
  };
  const Case cases[] = {{nullptr, false, false}, {nullptr, true, true}, {"1", false, true},
                        {"0", true, false},      {"", true, false},      {"on", false, true}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.env ? tc.env : "(unset)") + (tc.file ? " + simulate" : ""));
    InstallFixture inst;
    fs::copy_file(CORVELLE_READER_TOOL, inst.reader() / "a.out");
    if (tc.file) inst.readerFile("simulate", "");
    inst.writeConfig(R"({"serverPort":"0"})");
    std::vector<std::string> env;
    if (tc.env) env.push_back(std::string("CORVELLE_READER_SIM=") + tc.env);
    auto proc = inst.start(true, env);
    const auto port = testsupport::waitForListeningPort(*proc);
    ASSERT_NE(port, 0) << proc->stdoutText();
    auto get = [&](const char* target) {
      auto c = HttpClient::connect("127.0.0.1", port, 30s);
      EXPECT_TRUE(c) << c.error();
      if (!c) return std::string();
      auto r = c->roundTrip(httpRequest("GET", target));
      EXPECT_TRUE(r) << r.error();
      return r ? r->body : std::string();
    };
    // The tool answers with the sample card's SAM id exactly when it simulates.
    const bool toolSimulates = member(get("/api/GetSAMID"), "retmsg") == kSampleSamId;
    EXPECT_EQ(toolSimulates, tc.simulates);
    const std::string status = get("/api/Status");
    EXPECT_EQ(member(status, "simulator"), toolSimulates ? "1" : "0") << status;
    EXPECT_EQ(member(status, "toolVersion"), "corvelle-reader " CORVELLE_VERSION);
    ASSERT_TRUE(proc->waitForStdout("server_version=" CORVELLE_VERSION "\n"));
    if (toolSimulates) {
      EXPECT_TRUE(proc->waitForStdout("[Warn] 模拟读卡器已开启（", 5s));
    } else {
      EXPECT_EQ(proc->stdoutText().find("[Warn] "), std::string::npos) << proc->stdoutText();
    }
  }
}

}  // namespace
