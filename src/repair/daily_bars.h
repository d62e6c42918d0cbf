// One symbol's daily bars and the events dated on its days: what the repair
// of bad prices reads and rewrites, whatever source the bars came from.
#pragma once

#include <cstdint>
#include <vector>

namespace mds::repair {

// One symbol's bars: at most one per local day, ascending by day (days since
// 1970-01-01 in the exchange's zone). adjclose is empty when the source has
// no adjusted close; a missing value is NaN.
struct DailyBars {
  std::vector<std::int32_t> days;
  std::vector<double> open, high, low, close, adjclose, volume;

  bool empty() const noexcept { return days.empty(); }
};

// An event on an exchange-local day: a dividend or capital gain (its amount,
// in the price's unit and split-adjusted like the close) or a split (its
// ratio, shares after per share before).
struct DayEvent {
  std::int32_t day;
  double value;
};

}  // namespace mds::repair
