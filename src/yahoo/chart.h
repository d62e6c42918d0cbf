// Decoding of Yahoo's chart answer (/v8/finance/chart/{symbol}).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mds::yahoo {

// The plausible range of a time in a chart (Unix seconds): 1900-01-01 to 9999-12-31. Beyond it
// the day count of a time no longer fits, and no market has such dates.
inline constexpr std::int64_t kEarliestTime = -2208988800;
inline constexpr std::int64_t kLatestTime = 253402300799;

struct ChartMeta {
  std::optional<std::string> currency;  // nullopt when absent or null
  std::string timezone;                 // IANA name, e.g. "America/New_York"
  std::optional<double> regular_market_price;
  std::optional<std::int64_t> regular_market_time;
  std::optional<double> chart_previous_close;
  std::optional<double> previous_close;
  std::optional<std::string> instrument_type;  // "EQUITY", "ETF", "MUTUALFUND", ...
  // Start of the current regular session (currentTradingPeriod.regular.start).
  std::optional<std::int64_t> regular_session_start;
  // What the listing is, as Yahoo names it (a symbol search's fallback).
  std::optional<std::string> symbol;
  std::optional<std::string> long_name, short_name;
  std::optional<std::string> exchange_name;       // Yahoo's code ("NMS")
  std::optional<std::string> full_exchange_name;  // its display name ("NasdaqGS")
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
  std::vector<ChartDividend> capital_gains;  // fund distributions, shaped like dividends
};

// Decodes a 2xx chart body of `symbol` (named in messages when given).
// Throws Failure(BadReply) when the body is not JSON, lacks the result, holds
// a bar time outside 1900 to 9999, or its arrays disagree in length (times out
// of that range in meta and events are ignored); throws Failure(NotFound)
// with Yahoo's description when the body holds an error. An answer without
// bars (no timestamps) decodes to empty arrays.
Chart decode_chart(std::string_view body, std::string_view symbol = {});

}  // namespace mds::yahoo
