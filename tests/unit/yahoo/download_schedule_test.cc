// The pace of a many-symbol download: the in-flight limit, and the back-off
// and retries of throttled symbols.
#include "yahoo/download_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fake_market_data.h"

namespace mds::yahoo {
namespace {

using testing::FakeClock;

// Starts every symbol the schedule lets start now.
std::vector<std::size_t> start_all(DownloadSchedule& s) {
  std::vector<std::size_t> out;
  while (auto next = s.next_start()) out.push_back(*next);
  return out;
}

TEST(DownloadSchedule, RunsAtMostTheLimitAtOnce) {
  FakeClock clock;
  DownloadSchedule s(10, 8, 4);
  EXPECT_EQ(start_all(s), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  s.finished(2);
  s.finished(0);
  EXPECT_EQ(start_all(s), (std::vector<std::size_t>{8, 9}));
  for (std::size_t i : {1, 3, 4, 5, 6, 7, 8}) s.finished(i);
  EXPECT_FALSE(s.done());
  s.finished(9);
  EXPECT_TRUE(s.done());
  EXPECT_FALSE(s.take_pause(clock));
}

TEST(DownloadSchedule, ThrottlingHalvesTheLimitAndPausesNewStarts) {
  FakeClock clock;  // jitter = half the delay
  DownloadSchedule s(12, 8, 4);
  start_all(s);
  ASSERT_TRUE(s.throttled(3, clock));
  EXPECT_EQ(s.limit(), 4u);
  EXPECT_TRUE(start_all(s).empty());  // held back while a back-off is pending
  EXPECT_FALSE(s.take_pause(clock));       // not before the others have ended
  for (std::size_t i : {0, 1, 2, 4, 5, 6, 7}) s.finished(i);
  EXPECT_EQ(s.limit(), 4u);  // started before the halving: no growth
  const auto pause = s.take_pause(clock);
  ASSERT_TRUE(pause);
  EXPECT_NEAR(pause->count(), 1.5, 0.05);
  EXPECT_FALSE(s.take_pause(clock));
  // The throttled symbol goes first, then the queue, four at a time.
  EXPECT_EQ(start_all(s), (std::vector<std::size_t>{3, 8, 9, 10}));
  s.finished(3);  // grows back by one per success
  EXPECT_EQ(s.limit(), 5u);
  EXPECT_EQ(start_all(s), (std::vector<std::size_t>{11}));
}

TEST(DownloadSchedule, TheBackOffCountsFromThe429) {
  FakeClock clock;  // jitter = half the delay: 1.5 s
  for (const double waited : {1.0, 2.0}) {
    SCOPED_TRACE(waited);
    DownloadSchedule s(4, 2, 4);
    start_all(s);
    ASSERT_TRUE(s.throttled(0, clock));
    clock.sleep_for(marketdata::Seconds(waited));  // the other request takes this long
    s.finished(1);
    const auto pause = s.take_pause(clock);
    if (waited < 1.5) {
      ASSERT_TRUE(pause);
      EXPECT_NEAR(pause->count(), 1.5 - waited, 0.05);
    } else {
      EXPECT_FALSE(pause);  // waited out already
    }
    EXPECT_EQ(start_all(s), (std::vector<std::size_t>{0}));
  }
}

TEST(DownloadSchedule, EachThrottleHalvesAgainDownToOne) {
  FakeClock clock;
  DownloadSchedule s(8, 8, 4);
  start_all(s);
  std::vector<std::size_t> limits;
  for (std::size_t i : {0, 1, 2, 3}) {
    ASSERT_TRUE(s.throttled(i, clock));
    limits.push_back(s.limit());
  }
  EXPECT_EQ(limits, (std::vector<std::size_t>{4, 2, 1, 1}));
  for (std::size_t i : {4, 5, 6, 7}) s.finished(i);
  EXPECT_NEAR(s.take_pause(clock)->count(), 1.5, 0.05);  // one pause for all of them
  EXPECT_EQ(start_all(s), (std::vector<std::size_t>{3}));
}

TEST(DownloadSchedule, BacksOffDoublingThenGivesUp) {
  struct Case {
    double jitter;  // fraction of the delay added
    int retries;
    std::vector<double> pauses;
  };
  const Case cases[] = {
      {.jitter = 0.0, .retries = 4, .pauses = {1, 2, 4, 8}},
      {.jitter = 1.0, .retries = 4, .pauses = {2, 4, 8, 16}},
      {.jitter = 0.0, .retries = 6, .pauses = {1, 2, 4, 8, 16, 16}},
      {.jitter = 0.5, .retries = 0, .pauses = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries);
    FakeClock clock;
    clock.set_jitter_fraction(c.jitter);
    DownloadSchedule s(1, 8, c.retries);
    std::vector<double> pauses;
    for (;;) {
      ASSERT_EQ(start_all(s), std::vector<std::size_t>{0});
      if (!s.throttled(0, clock)) break;
      pauses.push_back(std::round(s.take_pause(clock)->count() * 100) / 100);
    }
    EXPECT_EQ(pauses, c.pauses);
  }
}

}  // namespace
}  // namespace mds::yahoo
