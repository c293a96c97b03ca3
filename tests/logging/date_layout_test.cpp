#include "logging/format/date_layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

using logging::DateLayout;

// Fixed zone without tzdata: eight hours east of UTC, abbreviation CST.
class DateLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
    hadTz_ = tz != nullptr;
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool hadTz_ = false;
};

// 2024-02-29 04:05:06.123456789 UTC, a Thursday; 12:05:06 in the fixed zone.
constexpr std::timespec kTime{1709179506, 123456789};

TEST_F(DateLayoutTest, RendersEveryForm) {
  struct Case {
    const char* layout;
    bool utc;
    const char* want;
  } cases[] = {
      {"%Y-%m-%d %H:%M:%S", true, "2024-02-29 04:05:06"},
      {"%Y-%m-%d %H:%M:%S", false, "2024-02-29 12:05:06"},
      {"%y|%-m|%-d|%b|%B|%a|%A", true, "24|2|29|Feb|February|Thu|Thursday"},
      {"%I %p", true, "04 AM"},
      {"%I %p", false, "12 PM"},
      {"%N|%1N|%3N|%9N", true, "123456789|1|123|123456789"},
      {"%Z %z", false, "CST +0800"},
      {"%Z %z", true, "UTC +0000"},
      {"100%% %q %-x %", true, "100% %q %-x %"},
      {"plain", true, "plain"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DateLayout(c.layout).render(kTime, c.utc), c.want) << c.layout << " utc=" << c.utc;
  }
}

TEST_F(DateLayoutTest, ParsesWhatItRendersInLocalTime) {
  struct Case {
    const char* layout;
    std::time_t wantSec;  // what the local rendering of kTime reads back as
    long wantNsec;
  } cases[] = {
      {"%Y%m%d%H%M%S", kTime.tv_sec, 0},
      {"%Y-%m-%d", 1709136000, 0},  // 2024-02-29 00:00 local = 02-28 16:00 UTC
      {"%Y-%m-%dT%H:%M:%S.%3N", kTime.tv_sec, 123000000},
      {"%A %d %B %Y %I:%M:%S %p", kTime.tv_sec, 0},
      {"%y%m%d-%H%M%S %z", kTime.tv_sec, 0},
      {"%Y-%-m-%-d %H:%M:%S %Z", kTime.tv_sec, 0},
  };
  for (const Case& c : cases) {
    DateLayout layout(c.layout);
    std::string text = layout.render(kTime, false);
    auto back = layout.parse(text);
    ASSERT_TRUE(back.has_value()) << c.layout << " text=" << text;
    EXPECT_EQ(back->tv_sec, c.wantSec) << c.layout << " text=" << text;
    EXPECT_EQ(back->tv_nsec, c.wantNsec) << c.layout;
  }
}

TEST_F(DateLayoutTest, RefusesTextsOutsideTheLayout) {
  struct Case {
    const char* layout;
    const char* text;
  } cases[] = {
      {"%Y-%m-%d", "2024-02-30"},   // no such day
      {"%Y-%m-%d", "2023-02-29"},   // not a leap year
      {"%Y-%m-%d", "2024-13-01"},
      {"%Y-%m-%d", "2024-1-01"},    // %m wants two digits
      {"%Y-%m-%d", "2024-01-01x"},  // trailing text
      {"%Y-%m-%d", ""},
      {"%H%M", "2460"},
      {"%b", "feb"},                // names are matched as written
      {"%I %p", "00 AM"},
      {"%z", "+08"},
      {"old", "older"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(DateLayout(c.layout).parse(c.text).has_value()) << c.layout << " / " << c.text;
  }
}

TEST_F(DateLayoutTest, AnOffsetFixesTheInstantWhateverTheLocalZone) {
  auto t = DateLayout("%Y-%m-%d %H:%M %z").parse("2024-02-29 00:30 -0130");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->tv_sec, 1709172000);  // 2024-02-29 02:00 UTC
}

}  // namespace
