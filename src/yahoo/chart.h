// Decoding of Yahoo's chart answer (/v8/finance/chart/{symbol}).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mds::yahoo {

struct ChartMeta {
  std::optional<std::string> currency;  // nullopt when absent or null
  std::string timezone;                 // IANA name, e.g. "America/New_York"
  std::optional<double> regular_market_price;
  std::optional<std::int64_t> regular_market_time;
  std::optional<double> chart_previous_close;
  std::optional<double> previous_close;
};

struct ChartSplit {
  std::int64_t date;  // the event's own time, not its bucket key
  double numerator;
  double denominator;
};

struct ChartDividend {
  std::int64_t date;
  double amount;
};

// One chart result: parallel arrays, one entry per bar; a null price is NaN.
// `adjclose` is empty when the answer has no adjusted close.
struct Chart {
  ChartMeta meta;
  std::vector<std::int64_t> timestamps;
  std::vector<double> open, high, low, close, volume, adjclose;
  std::vector<ChartSplit> splits;  // in the order of the answer
  std::vector<ChartDividend> dividends;
};

// Decodes a 2xx chart body. Throws Failure(FailureKind::BadReply) when the body is not
// JSON, lacks the result, or its arrays disagree in length; throws
// Failure(FailureKind::NotFound) with Yahoo's description when the body holds an error.
// An answer without bars (no timestamps) decodes to empty arrays.
Chart decode_chart(std::string_view body);

}  // namespace mds::yahoo
