// Calendar days in an exchange's zone: one instant, many instants at once, and date texts.
#include "yahoo/timezone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "failure_of.h"

namespace mds::yahoo {
namespace {

using testing::failure_of;

// 2011-01-01 to 2012-07-01 in steps of 7919 s (about 2.2 hours, so that the
// time of day drifts), plus one second either side of some offset changes:
// New York's two of 2011, and Apia's jump over 2011-12-30.
std::vector<std::int64_t> instants() {
  std::vector<std::int64_t> out;
  for (std::int64_t ts = 1293840000; ts < 1341100800; ts += 7919) out.push_back(ts);
  for (std::int64_t change : {1299999600, 1320559200, 1325239200}) {
    out.insert(out.end(), {change - 1, change, change + 1});
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExchangeZone, LocalDaysMatchLocalDayAcrossOffsetChanges) {
  const std::vector<std::int64_t> ascending = instants();
  const std::vector<std::int64_t> descending(ascending.rbegin(), ascending.rend());
  // Back and forth across the same changes.
  std::vector<std::int64_t> mixed;
  for (std::size_t i = 0; i + 1 < ascending.size(); i += 2) {
    mixed.push_back(ascending[ascending.size() - 1 - i]);
    mixed.push_back(ascending[i]);
  }
  const std::vector<std::int64_t>* const orders[] = {&ascending, &descending, &mixed};
  for (const char* name : {"America/New_York", "Europe/London", "Australia/Sydney", "Pacific/Apia",
                           "Asia/Kolkata", "UTC"}) {
    const ExchangeZone zone = ExchangeZone::find(name);
    for (const std::vector<std::int64_t>* order : orders) {
      const std::vector<std::int32_t> days = zone.local_days(*order);
      ASSERT_EQ(days.size(), order->size()) << name;
      for (std::size_t i = 0; i < days.size(); ++i) {
        ASSERT_EQ(days[i], zone.local_day((*order)[i])) << name << " at " << (*order)[i];
      }
    }
  }
  EXPECT_TRUE(ExchangeZone::find("UTC").local_days({}).empty());
}

TEST(ExchangeZone, DatesBarsByLocalCalendar) {
  const struct {
    const char* zone;
    std::int64_t ts;
    const char* date;
  } cases[] = {
      {"Australia/Sydney", 1705273200, "2024-01-15"},  // 23:00 UTC the day before
      {"America/New_York", 1577975400, "2020-01-02"},
      {"Europe/London", 1577952000, "2020-01-02"},
      {"America/New_York", 1761768001, "2025-10-29"},
      {"UTC", 0, "1970-01-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_day(ExchangeZone::find(c.zone).local_day(c.ts)), c.date) << c.zone;
  }
  EXPECT_EQ(failure_of([] { ExchangeZone::find("Mars/Olympus"); }).kind(), FailureKind::BadReply);
}

TEST(ParseDay, AcceptsOnlyRealDates) {
  std::int32_t day = 0;
  EXPECT_TRUE(parse_day("2020-08-31", day));
  EXPECT_EQ(format_day(day), "2020-08-31");
  for (const char* bad : {"2020-02-30", "2020-8-31", "20200831", "2020-13-01", "", "abcd-ef-gh"}) {
    EXPECT_FALSE(parse_day(bad, day)) << bad;
  }
}

}  // namespace
}  // namespace mds::yahoo
