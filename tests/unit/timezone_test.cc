// Local days of many instants at once, against the one-instant lookup.
#include "yahoo/timezone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace mds::yahoo {
namespace {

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

}  // namespace
}  // namespace mds::yahoo
