// Daily price tables and split series built from decoded chart answers:
// bars dated in the exchange's own zone, trimmed to the wanted local days,
// one row per day, and the tables of one or of many symbols; the evidence
// for the repair of bad prices (repair/) and the repaired table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marketdata/market_data.h"
#include "marketdata/price_table.h"
#include "repair/daily_bars.h"
#include "repair/price_repair.h"
#include "yahoo/chart.h"

namespace mds::yahoo {

using marketdata::HistoryOptions;
using marketdata::PriceTable;
using marketdata::SplitSeries;
using marketdata::Split;
using marketdata::Column;
using marketdata::kMissing;
using repair::DailyBars;
using repair::DayEvent;

// The exchange-local days wanted from a chart, [first, end), as day counts
// since 1970-01-01; an absent side is open.
struct DayWindow {
  std::optional<std::int32_t> first;
  std::optional<std::int32_t> end;

  bool whole_history() const noexcept { return !first && !end; }
  bool empty() const noexcept { return first && end && *end <= *first; }
};

// The window of options.start (inclusive) and options.end (exclusive); an
// empty text is an open side. Throws Failure(FailureKind::BadParam) for a date that is
// not YYYY-MM-DD.
DayWindow day_window(const HistoryOptions& options);

// The chart query for `window` at `interval`. A bar is stamped with its
// session's opening instant, which for Asia-Pacific exchanges falls on the
// previous UTC day, so the query asks from 00:00 UTC of the day before the
// first day to 00:00 UTC of the day after the end (period2 is exclusive); an
// open start asks from 1970, an open end up to `now` (Unix seconds) + 1 day.
// `with_splits` adds the split events. `for_repair` asks for what the repair
// of bad prices reads: the dividend, capital-gain and split events, and
// kRepairContextDays more before the first day (cut off after the repair).
std::string chart_query(const DayWindow& window, std::string_view interval, bool with_splits,
                        std::int64_t now, bool for_repair = false);

// Calendar days before a window's first day that a repaired window asks for,
// so that a fault starting before the window is seen whole.
inline constexpr std::int32_t kRepairContextDays = 30;

// The query of a complete split history: monthly bars keep the answer small,
// while each event still carries its exact date. Buckets of one month only:
// events of multi-month buckets have been seen paired with the wrong bucket.
std::string splits_query(std::int64_t now);

// The bars of `chart` whose local date (in meta.exchangeTimezoneName) lies
// in `window`. When Yahoo repeats a day (a live bar after the session's
// bar), the later bar wins. Bars whose values are all missing are left out
// unless `keep_empty_rows`. A chart without bars gives no bars. Throws
// Failure(FailureKind::BadReply) for a zone the tz database does not know.
// With `redate_late_bars`, on an exchange whose regular session opens in the
// morning (meta's current trading period), a bar stamped from 20:00 local
// time on is dated on the next day: it is that day's bar stamped early, and
// must not replace the real bar of the day before.
DailyBars daily_bars(const Chart& chart, const DayWindow& window, bool keep_empty_rows,
                     bool redate_late_bars = false);

// Keeps the bars whose day lies in `window`; returns the index the first kept
// bar had.
std::size_t trim_to_window(DailyBars& bars, const DayWindow& window);

// The one-level table of one symbol: "Open", "High", "Low", "Close",
// "Adj Close" (when the chart had it) and "Volume".
PriceTable one_symbol_table(DailyBars bars);

// One table over the union of the days of all symbols (ascending) with
// (field, symbol) labels; a day a symbol lacks is NaN in its columns, and a
// symbol without bars has no columns. bars[i] belongs to symbols[i]; the bars
// are released as they are copied.
PriceTable merged_table(const std::vector<std::string>& symbols, std::vector<DailyBars>& bars);

// The dividend history that `chart` carries: its currency, and its dividend
// and capital-gain events, each dated by its own event date (not its bucket)
// in the exchange's zone as YYYY-MM-DD, amounts as Yahoo gives them: the
// same reading of these events as the repair's evidence. Throws
// Failure(BadReply) for a zone the tz database does not know (looked up only
// when there are events).
marketdata::Distributions distributions_of(const Chart& chart);

// The query of a complete dividend and capital-gain history: the span and
// monthly buckets of splits_query(), each event with its exact date.
std::string distributions_query(std::int64_t now);

// The split events of `chart`, oldest first, each dated by its own event
// date (not its bucket) in the exchange's zone; ratio = numerator /
// denominator, unfiltered.
SplitSeries split_series(const Chart& chart);

// The evidence of `chart` for the repair, its events dated in the exchange's
// zone. Throws Failure(BadReply) for a zone the tz database does not know.
repair::RepairEvidence repair_evidence(const Chart& chart);

// The one-symbol table of the daily bars of `chart` in `window`, repaired
// over every bar of the answer before it is cut to the window, with the
// report of what was repaired and what is suspect.
marketdata::PriceTable repaired_daily_table(const Chart& chart, const DayWindow& window,
                                            bool keep_empty_rows);

}  // namespace mds::yahoo
