// The installed service stopped by a signal while lines wait in every kind of
// queue: a buffer that is flushed only at the stop, a connection and mail
// behind their queues, and a card read whose tool is still waiting. The
// service must write everything out, end the tool's process group, and exit
// with status 0; with dead peers the stop is bounded all the same.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "http_client.h"
#include "install_fixture.h"
#include "listeners.h"

using namespace testsupport;
using namespace std::chrono_literals;
using logwriters_test::StallingMailServer;
using logwriters_test::StreamListener;

namespace {

// "-v" answers a version; a card read records its pid and waits a minute, as
// a tool waiting for a card does.
constexpr const char* kWaitingTool = R"SH(#!/bin/bash
if [ "$1" = "-v" ]; then echo -n v1; exit 0; fi
echo "$$" > pid.tmp && mv pid.tmp pid.txt
exec sleep 60
)SH";

bool eventually(const std::function<bool()>& f, std::chrono::milliseconds within) {
  const auto end = std::chrono::steady_clock::now() + within;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(ServiceStop, SignalsWriteOutEveryQueueAndEndTheWaitingTool) {
  struct Case {
    const char* name;
    int signal;
    bool deadPeers;  // the connection's host never answers, the mail server stalls
  };
  const Case cases[] = {
      {"SIGTERM, healthy peers", SIGTERM, false},
      {"SIGINT, healthy peers", SIGINT, false},
      {"SIGHUP, dead peers", SIGHUP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallFixture inst;
    writeFile(inst.reader() / "a.out", kWaitingTool, 0755);
    inst.writeConfig(R"({"serverPort":"0"})");
    auto tcp = StreamListener::tcp("127.0.0.1", 0);
    ASSERT_TRUE(tcp);
    logwriters_test::Blackhole dead;
    StallingMailServer mail(c.deadPeers ? StallingMailServer::Stage::EndOfData : StallingMailServer::Stage::Never);
    const int connPort = c.deadPeers ? dead.port() : tcp->port();
    // Only Info and above: the readiness check's lines stay out of the mail.
    writeFile(inst.dir() / "config" / "logconfig.xml",
              "<logconfig minlevel=\"info\">\n"
              "  <exceptions><exception filepattern=\"*readiness.cpp\" levels=\"off\"/></exceptions>\n"
              "  <formats><format id=\"m\" format=\"%l %Msg%n\"/></formats>\n"
              "  <outputs formatid=\"m\">\n"
              "    <console/>\n"
              "    <buffered size=\"1000000\"><file path=\"logs/buffered.log\"/></buffered>\n"
              "    <conn net=\"tcp\" addr=\"127.0.0.1:" + std::to_string(connPort) + "\"/>\n"
              "    <smtp senderaddress=\"svc@example.org\" sendername=\"svc\" hostname=\"127.0.0.1\" hostport=\"" +
                  std::to_string(mail.port()) + "\" username=\"\" password=\"\" subject=\"log\">\n"
              "      <recipient address=\"ops@example.org\"/>\n"
              "    </smtp>\n"
              "  </outputs>\n"
              "</logconfig>\n");
    auto proc = inst.start();
    const auto port = waitForListeningPort(*proc);
    ASSERT_NE(port, 0) << proc->stdoutText();

    // A card read whose tool waits for a card.
    std::thread reader([&] {
      auto cl = HttpClient::connect("127.0.0.1", port, 30s);
      if (cl) (void)cl->roundTrip(httpRequest("GET", "/api/ReadMsg?waitTime=60", ""));
    });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(inst.reader() / "pid.txt"); }, 10s));
    pid_t tool = 0;
    std::ifstream(inst.reader() / "pid.txt") >> tool;
    ASSERT_GT(tool, 1);

    const auto t0 = std::chrono::steady_clock::now();
    ::kill(proc->pid(), c.signal);
    const auto status = proc->waitExit(40s);
    const auto took = std::chrono::steady_clock::now() - t0;
    reader.join();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(proc->signalled());
    EXPECT_EQ(*status, 0) << proc->stdoutText() << proc->stderrText();
    EXPECT_LT(took, 30s);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(tool))) << "the tool is left";

    // Every line the service logged before it ended is in the buffered file.
    const std::string out = proc->stdoutText();
    const std::string buffered = readFile(inst.dir() / "logs" / "buffered.log");
    EXPECT_NE(buffered.find("i start!\n"), std::string::npos) << buffered;
    EXPECT_NE(buffered.find("i stop signal: "), std::string::npos) << buffered;
    if (!c.deadPeers) {
      ASSERT_TRUE(tcp->waitForBytes(buffered.size(), 5s));
      std::string sent;
      for (const auto& s : tcp->received()) sent += s;
      EXPECT_EQ(sent, buffered);
      std::string mailed;
      for (const auto& m : mail.mails()) {
        const auto body = m.find("\r\n\r\n");
        if (body != std::string::npos) mailed += m.substr(body + 4);
      }
      std::string crlf;
      for (char ch : buffered) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
      EXPECT_EQ(mailed, crlf);
    }
  }
}

}  // namespace
