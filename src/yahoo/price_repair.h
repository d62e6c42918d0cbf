// The rules that repair bad daily prices in one symbol's bars, from evidence
// inside the same chart answer only (yahoo/chart_table reads it): exact factors (100 or 1000 for unit slips, a split
// ratio Yahoo recorded), runs that return to their neighbours' level, the
// adjusted-close-to-close ratio at dividends, volume, and the quote's own
// current price. Whatever breaks an invariant without such evidence is left
// as served and reported. Pure and deterministic; safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "yahoo/chart_table.h"

namespace mds::yahoo {

enum class RepairKind : std::uint8_t { kUnit, kSplit, kDividend, kClose, kAdjClose };
enum class SuspectKind : std::uint8_t { kUnit, kSplit, kDividend, kDuplicateDividend, kStep };

// "unit", "split", "dividend", "close", "adjClose".
const char* kind_name(RepairKind kind) noexcept;
// "unit", "split", "dividend", "duplicateDividend", "step".
const char* kind_name(SuspectKind kind) noexcept;

// What the repair reads besides the bars.
struct RepairEvidence {
  std::string currency;                      // "GBp", "USD"...; empty when unknown
  std::string instrument_type;               // "EQUITY", "ETF", "MUTUALFUND"...
  std::optional<double> market_price;        // meta.regularMarketPrice
  std::optional<std::int32_t> market_day;    // local day of meta.regularMarketTime
  std::vector<DayEvent> dividends;           // ascending by day
  std::vector<DayEvent> capital_gains;       // ascending by day
  std::vector<DayEvent> splits;              // ascending by day
};

// One bar's change: `factor` is what Yahoo's value was multiplied by (for a
// rebuilt close or adjusted close, the adjusted-close-to-close ratio used).
struct BarChange {
  std::size_t bar;
  RepairKind kind;
  double factor;
};

struct BarSuspect {
  std::size_t bar;
  SuspectKind kind;
};

// What one repair did: changes ordered by kind, then bar; suspects by bar.
struct RepairLog {
  std::vector<BarChange> changes;
  std::vector<BarSuspect> suspects;
};

// Repairs `bars` (one symbol's daily bars, ascending, one per day) in place.
// Never throws for any values (NaN, infinities, zeros and negatives are
// missing prices); repairing its own result changes nothing more.
RepairLog repair_bars(DailyBars& bars, const RepairEvidence& evidence);

}  // namespace mds::yahoo
