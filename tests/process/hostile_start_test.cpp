// Start-up in a hostile environment: standard descriptors closed by the
// launcher, and a configuration path that is not a regular file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "http_client.h"
#include "install_fixture.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A TCP port that was free a moment ago on the dual-stack wildcard.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(a.sin6_port);
}

std::string linkTarget(pid_t pid, int fd) {
  std::error_code ec;
  const auto t = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "" : t.string();
}

// Starts the binary through bash with descriptor fd closed.
std::unique_ptr<ChildProcess> startWithClosed(InstallFixture& inst, int fd) {
  ChildProcess::Options o;
  o.exe = "/bin/bash";
  o.args = {"-c", "exec \"$0\" " + std::to_string(fd) + ">&-", CORVELLE_BINARY};
  o.cwd = inst.dir();
  o.stdinPipe = fd != 0;
  return std::make_unique<ChildProcess>(std::move(o));
}

}  // namespace

// Whatever the service opens first must not become its standard input,
// output or error: those are open on the null device before anything else.
TEST(HostileStart, ClosedStandardDescriptorsAreOpenedOnTheNullDevice) {
  for (int closed : {0, 1, 2}) {
    SCOPED_TRACE("descriptor " + std::to_string(closed) + " closed");
    InstallFixture inst;
    inst.installFakeTool();
    const std::uint16_t port = freePort();
    ASSERT_NE(port, 0);
    const std::string config = R"({"serverPort":")" + std::to_string(port) + R"("})";
    inst.writeConfig(config);
    auto p = startWithClosed(inst, closed);

    std::optional<HttpResponse> reply;
    for (auto deadline = std::chrono::steady_clock::now() + 15s;
         !reply && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
      auto c = HttpClient::connect("127.0.0.1", port, 2s);
      if (!c) continue;
      if (auto r = c->roundTrip(httpRequest("GET", "/nothing"))) reply = *r;
    }
    ASSERT_TRUE(reply) << p->stdoutText() << p->stderrText();
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(linkTarget(p->pid(), closed), "/dev/null");
    // Let the logger write what it has; none of it may land in the file.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(readFile(inst.dir() / "config" / "config.json"), config);
  }
}

// First start with standard output closed: the created file holds exactly
// the empty configuration, never log text.
TEST(HostileStart, FirstStartWithStdoutClosedWritesOnlyTheConfiguration) {
  for (int run = 0; run < 5; ++run) {
    InstallFixture inst;
    auto p = startWithClosed(inst, 1);
    p->closeStdin();
    ASSERT_EQ(p->waitExit(), 0);
    EXPECT_EQ(readFile(inst.dir() / "config" / "config.json"), R"({"serverPort":""})");
  }
}

// Anything but a regular file at the configuration path is a file that cannot
// be read: the failure line, the prompt, exit 0, and the path left alone.
TEST(HostileStart, ConfigurationThatIsNotARegularFile) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::filesystem::file_type type;
  };
  const Case cases[] = {
      {"fifo", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, std::filesystem::file_type::fifo},
      {"link to /dev/zero", [](const auto& p) { std::filesystem::create_symlink("/dev/zero", p); },
       std::filesystem::file_type::symlink},
      {"directory", [](const auto& p) { std::filesystem::create_directory(p); },
       std::filesystem::file_type::directory},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    InstallFixture inst;
    const auto path = inst.dir() / "config" / "config.json";
    tc.make(path);
    auto p = inst.start(/*stdinPipe=*/false);
    const auto status = p->waitExit(10s);
    ASSERT_TRUE(status) << (p->signalled() ? "ended by a signal" : "still running") << "\n" << p->stdoutText();
    EXPECT_EQ(*status, 0);
    std::vector<std::string> m;
    for (const auto& l : logLines(p->stdoutText())) m.push_back(l.level + " " + l.message);
    ASSERT_GE(m.size(), 2u) << p->stdoutText();
    const std::string prefix = "Error 读取配置文件config/config.json错误，Err=";
    EXPECT_TRUE(m[m.size() - 2].starts_with(prefix) && m[m.size() - 2].size() > prefix.size()) << m[m.size() - 2];
    EXPECT_NE(m[m.size() - 2].find("regular file"), std::string::npos) << m[m.size() - 2];
    EXPECT_EQ(m.back(), "Error 程序退出!");
    EXPECT_TRUE(p->stdoutText().ends_with("请输入回车继续..."));
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), tc.type);
  }
}
