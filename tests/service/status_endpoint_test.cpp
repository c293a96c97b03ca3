// GET /api/Status on a fake sink: its members follow the reader lock's state
// without taking the lock.
#include <gtest/gtest.h>

#include <string>

#include "recording_sink.h"
#include "service/webapi/reader_mutex.h"
#include "service/webapi/status_endpoint.h"

namespace {

std::string statusBody(std::string_view toolVersion) {
  testsupport::RecordingSink sink;
  webserver::RequestContext c(sink);
  c.beginRequest("GET", "/api/Status");
  EXPECT_FALSE(service::SynStatus(c, toolVersion));
  return sink.bytes.substr(sink.bytes.find("\r\n\r\n") + 4);
}

}  // namespace

TEST(Status, BusyFollowsTheReaderLockWhichStaysUntouched) {
  const std::string idle = R"({"code":"0","serverVersion":")" CORVELLE_VERSION R"(","toolVersion":"t \"1\"","busy":"0","simulator":"0"})";
  const std::string busy = R"({"code":"0","serverVersion":")" CORVELLE_VERSION R"(","toolVersion":"t \"1\"","busy":"1","simulator":"0"})";
  ::setenv("CORVELLE_READER_SIM", "0", 1);  // whatever the working directory holds
  EXPECT_EQ(statusBody("t \"1\""), idle + "\n");
  ASSERT_TRUE(service::readerMutex.tryLock());
  EXPECT_EQ(statusBody("t \"1\""), busy + "\n");
  EXPECT_TRUE(service::readerMutex.held());  // still ours: Status neither took nor released it
  service::readerMutex.unlock();
  EXPECT_EQ(statusBody("t \"1\""), idle + "\n");
  ::unsetenv("CORVELLE_READER_SIM");
}
