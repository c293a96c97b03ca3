// LoopWatchdog: the watchdog is pinged only when every event loop has
// reported since the last ping, so one stuck loop stops the pings.
#include <gtest/gtest.h>

#include "service/core/systemd_notify.h"

using service::systemd::LoopWatchdog;

TEST(LoopWatchdog, PingsOnlyWhenEveryLoopReported) {
  LoopWatchdog w(3);
  // Loops 0 and 1 turn, loop 2 is stuck: however often they report, no ping.
  for (int i = 0; i < 5; ++i) {
    w.alive(0, 3);
    w.alive(1, 3);
  }
  EXPECT_EQ(w.pings(), 0u);
  w.alive(2, 3);
  EXPECT_EQ(w.pings(), 1u);
  // The next round starts empty.
  w.alive(2, 3);
  w.alive(2, 3);
  EXPECT_EQ(w.pings(), 1u);
  w.alive(0, 3);
  w.alive(1, 3);
  EXPECT_EQ(w.pings(), 2u);
}

TEST(LoopWatchdog, ANewServerRunWithOtherLoopCountStartsAfresh) {
  LoopWatchdog w(1);
  w.alive(0, 1);
  EXPECT_EQ(w.pings(), 1u);
  // The next run has two loops: one report is not enough.
  w.alive(0, 2);
  EXPECT_EQ(w.pings(), 1u);
  w.alive(1, 2);
  EXPECT_EQ(w.pings(), 2u);
  w.alive(5, 2);  // out of range: ignored
  EXPECT_EQ(w.pings(), 2u);
}
