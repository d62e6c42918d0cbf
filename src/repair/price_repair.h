// The rules that repair bad daily prices in one symbol's bars, from evidence
// that comes with the bars only (yahoo/chart_table reads it from the same
// chart answer): exact factors (100 or 1000 for unit slips, a split ratio the
// source recorded), runs that return to their neighbours' level, the
// adjusted-close-to-close ratio at dividends, volume, and the quote's own
// current price. Whatever breaks an invariant without such evidence is left
// as served and reported. Pure and deterministic; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repair/daily_bars.h"
#include "repair/report.h"

namespace mds::repair {

// What the repair reads besides the bars.
struct RepairEvidence {
  std::string currency;                      // "GBp", "USD"...; empty when unknown
  std::string instrument_type;               // "EQUITY", "ETF", "MUTUALFUND"...
  std::optional<double> market_price;        // the quote's current price
  std::optional<std::int32_t> market_day;    // the local day of that price
  std::vector<DayEvent> dividends;           // ascending by day
  std::vector<DayEvent> capital_gains;       // ascending by day
  std::vector<DayEvent> splits;              // ascending by day
};

// Repairs `bars` (one symbol's daily bars, ascending, one per day) in place.
// Never throws for any values (NaN, infinities, zeros and negatives are
// missing prices); repairing its own result changes nothing more.
RepairLog repair_bars(DailyBars& bars, const RepairEvidence& evidence);

}  // namespace mds::repair
