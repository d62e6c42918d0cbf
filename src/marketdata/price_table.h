// The client's in-memory daily price table and split series.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace mds::marketdata {

// A missing value in a table or series.
inline constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// One column: its label (one field name such as "Close", or two parts: field
// and symbol in either order) and one value per row. A missing value is NaN.
struct Column {
  std::vector<std::string> label;
  std::vector<double> values;
};

// A run of consecutive rows whose prices the client's repair changed by one
// rule and one factor: the first and last date (YYYY-MM-DD), the rule
// ("unit", "split", "dividend", "close", "adjClose"), the factor Yahoo's
// value was multiplied by (for a rebuilt close or adjusted close, the
// adjusted-close-to-close ratio used) and the number of rows.
struct RepairedRun {
  std::string from;
  std::string to;
  std::string kind;
  double factor;
  std::int64_t rows;
};

// A day the repair found suspect and left as Yahoo served it: "unit",
// "split", "dividend", "duplicateDividend" or "step".
struct SuspectDay {
  std::string date;
  std::string kind;
};

// Rows indexed by trading day. Each index entry is the calendar date of the
// bar in the exchange's own time zone, as YYYY-MM-DD text. All labels of a
// table have the same number of parts. An absent table is an empty one.
struct PriceTable {
  std::vector<std::string> dates;
  std::vector<Column> columns;
  // What the client's repair of bad prices did to these rows, in date order;
  // both empty when it found nothing or did not run.
  std::vector<RepairedRun> repaired;
  std::vector<SuspectDay> suspect;

  std::size_t rows() const noexcept { return dates.size(); }
  bool empty() const noexcept { return dates.empty() || columns.empty(); }
  // Number of label parts: 1 or 2 (1 for a table without columns).
  std::size_t levels() const noexcept {
    return columns.empty() ? 1 : columns.front().label.size();
  }
};

// One split: its date in the exchange's zone (YYYY-MM-DD) and its ratio,
// shares after per share before (reverse splits below 1).
struct Split {
  std::string date;
  double ratio;
};
using SplitSeries = std::vector<Split>;

}  // namespace mds::marketdata
