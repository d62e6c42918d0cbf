#include "yahoo/chart_table.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/failure.h"
#include "yahoo/timezone.h"

namespace mds::yahoo {
namespace {

constexpr std::int64_t kDay = 86400;
// Yahoo answers one chart request for at most about a hundred years.
constexpr std::int64_t kLongestSpan = 36500 * kDay;

// The earliest start one request ending at period2 may ask for. Yahoo serves bars before 1970
// for a negative period1, so a whole history starts here rather than at 0.
std::int64_t earliest_start(std::int64_t period2) {
  // The later bound wins. For period2 = 1700000000 the span gives -1453600000, which is after
  // kEarliestTime; the fixed bound takes over once period2 is below 944611200.
  return std::max(kEarliestTime, period2 - kLongestSpan);
}

// A bar this close to local midnight (from 20:00 on) is an early stamp of the
// next day on an exchange that trades in the daytime.
constexpr std::int64_t kLateHours = 4 * 3600;

std::optional<std::int32_t> day_of(const std::optional<std::string>& text, const char* what) {
  if (!text || text->empty()) return std::nullopt;
  std::int32_t day = 0;
  if (!parse_day(*text, day)) {
    throw Failure(FailureKind::BadParam, std::string(what) + " must be a date YYYY-MM-DD, not '" + *text + "'");
  }
  return day;
}

// The field columns of a table, in their label order, with their bars.
struct Field {
  const char* label;
  std::vector<double> DailyBars::*values;
};
// This order is the column order of both table builders, and merged_table also uses the position
// here as its field index.
constexpr std::array<Field, 6> kFields = {{
    {"Open", &DailyBars::open},
    {"High", &DailyBars::high},
    {"Low", &DailyBars::low},
    {"Close", &DailyBars::close},
    {"Adj Close", &DailyBars::adjclose},
    {"Volume", &DailyBars::volume},
}};

bool all_missing(const Chart& chart, std::size_t i) {
  // adjclose may be empty, so that is tested before indexing. Volume counts as a value: a bar with
  // volume 0 and no prices is not missing.
  const bool adj_missing = chart.adjclose.empty() || std::isnan(chart.adjclose[i]);
  return adj_missing && std::isnan(chart.open[i]) && std::isnan(chart.high[i]) &&
         std::isnan(chart.low[i]) && std::isnan(chart.close[i]) && std::isnan(chart.volume[i]);
}

std::vector<double> gather(const std::vector<double>& values,
                           const std::vector<std::pair<std::int32_t, std::size_t>>& kept) {
  std::vector<double> out;
  // An absent column stays absent instead of turning into a row of values.
  if (values.empty()) return out;
  out.reserve(kept.size());
  for (const auto& [day, i] : kept) out.push_back(values[i]);
  return out;
}

// Whether the exchange's regular session opens between 04:00 and 12:00 local
// time: then no bar of its own belongs to the evening.
bool opens_in_the_morning(const ChartMeta& meta, const ExchangeZone& zone) {
  // Without a known session start no bar gets redated.
  if (!meta.regular_session_start) return false;
  const std::int64_t start = *meta.regular_session_start;
  const std::int32_t day = zone.local_day(start);
  // Both shifted times must stay on the opening's day. An opening at 09:30 gives 05:30 and 21:30,
  // so true; one at 18:00 gives 06:00 of the next day, so false. 04:00 sharp passes and 12:00
  // sharp does not.
  return zone.local_day(start - kLateHours) == day && zone.local_day(start + 12 * 3600) == day;
}

std::vector<DayEvent> dated(const std::vector<ChartDividend>& events, const ExchangeZone& zone) {
  std::vector<DayEvent> out;
  out.reserve(events.size());
  for (const ChartDividend& e : events) out.push_back({zone.local_day(e.date), e.amount});
  // Stable, so events of one day keep the order of the answer.
  std::stable_sort(out.begin(), out.end(), [](auto& x, auto& y) { return x.day < y.day; });
  return out;
}

// Monthly bars of the longest span one request may ask for, up to `now` and
// a day, with the events named (escaped for the query).
std::string monthly_events_query(std::int64_t now, std::string_view events) {
  return "period1=" + std::to_string(earliest_start(now + kDay)) +
         "&period2=" + std::to_string(now + kDay) +
         "&interval=1mo&includePrePost=false&events=" + std::string(events);
}

// The dividend and capital-gain events of a chart, each ascending by day.
struct DistributionDays {
  std::vector<DayEvent> dividends;
  std::vector<DayEvent> capital_gains;
};

// The distribution events of `chart`, each dated by its own event date (not
// its bucket) in the exchange's zone, amounts as Yahoo gives them: the one
// reading of these events, for the repair's evidence and for the dividend
// histories.
DistributionDays distribution_days(const Chart& chart) {
  DistributionDays out;
  if (chart.dividends.empty() && chart.capital_gains.empty()) return out;
  const ExchangeZone zone = ExchangeZone::find(chart.meta.timezone);
  out.dividends = dated(chart.dividends, zone);
  out.capital_gains = dated(chart.capital_gains, zone);
  return out;
}

// Puts into `table` the runs and suspect days of `log` among its rows, row
// r being bar first + r of the repaired bars, in date order.
void report_repairs(const repair::RepairLog& log, std::size_t first, PriceTable& table) {
  const std::size_t end = first + table.rows();
  table.repaired.clear();
  for (const repair::ChangedRun& run : repair::changed_runs(log, first, end)) {
    table.repaired.push_back(marketdata::RepairedRun{
        .from = table.dates[run.first - first], .to = table.dates[run.last - first],
        .kind = repair::kind_name(run.kind), .factor = run.factor,
        .rows = static_cast<std::int64_t>(run.last - run.first + 1)});
  }
  table.suspect.clear();
  for (const repair::BarSuspect& s : log.suspects) {
    if (s.bar < first || s.bar >= end) continue;
    table.suspect.push_back({.date = table.dates[s.bar - first], .kind = repair::kind_name(s.kind)});
  }
}

}  // namespace

DayWindow day_window(const HistoryOptions& options) {
  return DayWindow{.first = day_of(options.start, "start"), .end = day_of(options.end, "end")};
}

std::string chart_query(const DayWindow& window, std::string_view interval, bool with_splits,
                        std::int64_t now, bool for_repair) {
  const std::int64_t context = for_repair ? kRepairContextDays : 0;
  // Days are widened to 64 bits before the +1 and -1, so neither can overflow. A window of days
  // 19724 to 19726 gives period2 = 19727 * 86400 = 1704412800 and period1 = 19723 * 86400 =
  // 1704067200, or 30 days less for a repair.
  const std::int64_t period2 = window.end ? (std::int64_t{*window.end} + 1) * kDay : now + kDay;
  const std::int64_t earliest = earliest_start(period2);
  const std::int64_t period1 =
      window.first ? std::max((std::int64_t{*window.first} - 1 - context) * kDay, earliest)
                   : earliest;
  std::string query = "period1=" + std::to_string(period1) +
                      "&period2=" + std::to_string(period2) + "&interval=" + std::string(interval) +
                      "&includePrePost=false";
  // Takes precedence over with_splits, whose events its list already includes. %7C is the URL form
  // of the separator `|`.
  if (for_repair) {
    query += "&events=div%7Csplit%7CcapitalGains";
  } else if (with_splits) {
    query += "&events=split";
  }
  return query;
}

std::string splits_query(std::int64_t now) { return monthly_events_query(now, "split"); }

std::string distributions_query(std::int64_t now) {
  return monthly_events_query(now, "div%7CcapitalGains");
}

DailyBars daily_bars(const Chart& chart, const DayWindow& window, bool keep_empty_rows,
                     bool redate_late_bars) {
  DailyBars bars;
  const std::size_t n = chart.timestamps.size();
  // Returns before the zone lookup, so a chart without bars does not fail over its zone name.
  if (n == 0) return bars;
  const ExchangeZone zone = ExchangeZone::find(chart.meta.timezone);
  // With the guard, a bar stamped at 20:00 local time or later takes the
  // next day: the day of its stamp moved on by four hours.
  const bool guard = redate_late_bars && opens_in_the_morning(chart.meta, zone);
  const std::vector<std::int32_t> days = zone.local_days(chart.timestamps, guard ? kLateHours : 0);

  // (local day, bar index) of the bars kept, one per day.
  std::vector<std::pair<std::int32_t, std::size_t>> kept;
  // Bars are chosen as pairs of day and index first and the columns copied afterwards, so the
  // filters and the sort cannot put the columns out of step.
  kept.reserve(n);
  bool ascending = true;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t day = days[i];
    // The window is tested against the day after any redating, so a late bar of the day before the
    // first can enter as the first day.
    if ((window.first && day < *window.first) || (window.end && day >= *window.end)) continue;
    // Has to come before the repeat check below, or a dropped empty bar would first replace a real
    // bar of the same day.
    if (!keep_empty_rows && all_missing(chart, i)) continue;
    if (!kept.empty() && kept.back().first == day) {
      kept.back().second = i;  // a live bar repeating the day: the later bar wins
      continue;
    }
    if (!kept.empty() && day < kept.back().first) ascending = false;
    kept.emplace_back(day, i);
  }
  if (!ascending) {
    // Yahoo sends bars in time order; should it not, the later bar of a day
    // still wins.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The stable sort left equal days side by side in arrival order, so overwriting keeps the
    // last. Days 5, 7, 5 at indexes 0, 1, 2 end as day 5 with bar 2 and day 7 with bar 1.
    std::vector<std::pair<std::int32_t, std::size_t>> unique;
    for (const auto& k : kept) {
      if (!unique.empty() && unique.back().first == k.first) {
        unique.back() = k;
      } else {
        unique.push_back(k);
      }
    }
    kept = std::move(unique);
  }

  bars.days.reserve(kept.size());
  for (const auto& [day, i] : kept) bars.days.push_back(day);
  bars.open = gather(chart.open, kept);
  bars.high = gather(chart.high, kept);
  bars.low = gather(chart.low, kept);
  bars.close = gather(chart.close, kept);
  bars.adjclose = gather(chart.adjclose, kept);
  bars.volume = gather(chart.volume, kept);
  return bars;
}

std::size_t trim_to_window(DailyBars& bars, const DayWindow& window) {
  // The binary searches need ascending days, as daily_bars delivers them. With days 10, 11, 12, 13
  // and the window [11, 13), first is 1 and count is 2. Searching for the end from `lo` onwards
  // makes a reversed window yield no bars rather than a negative count.
  const auto begin = bars.days.begin();
  const auto lo = window.first ? std::lower_bound(begin, bars.days.end(), *window.first) : begin;
  const auto hi = window.end ? std::lower_bound(lo, bars.days.end(), *window.end) : bars.days.end();
  const auto first = static_cast<std::size_t>(lo - begin);
  const auto count = static_cast<std::size_t>(hi - lo);
  for (std::vector<double>* v : {&bars.open, &bars.high, &bars.low, &bars.close, &bars.adjclose,
                                 &bars.volume}) {
    if (v->empty()) continue;
    // The tail goes first, since erasing the front would move the positions that first + count
    // refers to.
    v->erase(v->begin() + static_cast<std::ptrdiff_t>(first + count), v->end());
    v->erase(v->begin(), v->begin() + static_cast<std::ptrdiff_t>(first));
  }
  // `days` is cut after the other columns, because lo and hi are iterators into it.
  bars.days.erase(hi, bars.days.end());
  bars.days.erase(bars.days.begin(), bars.days.begin() + static_cast<std::ptrdiff_t>(first));
  return first;
}

PriceTable one_symbol_table(DailyBars bars) {
  PriceTable table;
  // No bars means no columns either, not six empty ones.
  if (bars.empty()) return table;
  table.dates.reserve(bars.days.size());
  for (std::int32_t day : bars.days) table.dates.push_back(format_day(day));
  for (const Field& f : kFields) {
    // A reference into the by-value argument, so the column can be moved into the table without
    // copying.
    std::vector<double>& values = bars.*f.values;
    if (values.empty()) continue;  // no adjusted close in the chart
    table.columns.push_back(Column{.label = {f.label}, .values = std::move(values)});
  }
  return table;
}

PriceTable merged_table(const std::vector<std::string>& symbols, std::vector<DailyBars>& bars) {
  PriceTable table;
  std::vector<std::int32_t> days;
  for (const DailyBars& b : bars) days.insert(days.end(), b.days.begin(), b.days.end());
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  if (days.empty()) return table;
  table.dates.reserve(days.size());
  for (std::int32_t day : days) table.dates.push_back(format_day(day));

  // Columns field by field, each field's symbols in request order.
  const std::size_t count = std::min(symbols.size(), bars.size());
  // Holds positions in table.columns, -1 for none. Pointers would not do, as the vector grows
  // while this is filled.
  std::vector<std::array<std::ptrdiff_t, kFields.size()>> column_of(count);
  for (std::size_t f = 0; f < kFields.size(); ++f) {
    for (std::size_t s = 0; s < count; ++s) {
      column_of[s][f] = -1;
      if (bars[s].empty() || (bars[s].*kFields[f].values).empty()) continue;
      column_of[s][f] = static_cast<std::ptrdiff_t>(table.columns.size());
      // Filled with kMissing up front, so the copy below writes just the days the symbol has.
      table.columns.push_back(Column{.label = {kFields[f].label, symbols[s]},
                                     .values = std::vector<double>(days.size(), kMissing)});
    }
  }
  // Each symbol's days are ascending, as are the table's: one walk places them.
  std::vector<std::size_t> row_of;
  for (std::size_t s = 0; s < count; ++s) {
    DailyBars& b = bars[s];
    row_of.clear();
    auto it = days.begin();
    for (std::int32_t day : b.days) {
      // Each search resumes at the previous hit, and the day is found because the union contains
      // it. With union days 10, 11, 12, a symbol with 10 and 12 gets rows 0 and 2, and its row 1
      // stays NaN.
      it = std::lower_bound(it, days.end(), day);
      row_of.push_back(static_cast<std::size_t>(it - days.begin()));
    }
    for (std::size_t f = 0; f < kFields.size(); ++f) {
      if (column_of[s][f] < 0) continue;
      const std::vector<double>& from = b.*kFields[f].values;
      std::vector<double>& to = table.columns[static_cast<std::size_t>(column_of[s][f])].values;
      for (std::size_t k = 0; k < row_of.size(); ++k) to[row_of[k]] = from[k];
    }
    // Frees this symbol's bars before the next one is copied; the caller's vector keeps its length
    // but holds empty bars.
    b = DailyBars{};
  }
  return table;
}

SplitSeries split_series(const Chart& chart) {
  SplitSeries out;
  // Like daily_bars, avoids the zone lookup when there is nothing to date.
  if (chart.splits.empty()) return out;
  std::vector<ChartSplit> events = chart.splits;
  std::stable_sort(events.begin(), events.end(),
                   [](const ChartSplit& a, const ChartSplit& b) { return a.date < b.date; });
  const ExchangeZone zone = ExchangeZone::find(chart.meta.timezone);
  out.reserve(events.size());
  for (const ChartSplit& e : events) {
    // A numerator of 4 over a denominator of 1 gives 4.0, and 1 over 10 gives 0.1.
    out.push_back(
        Split{.date = format_day(zone.local_day(e.date)), .ratio = e.numerator / e.denominator});
  }
  return out;
}

marketdata::Distributions distributions_of(const Chart& chart) {
  const DistributionDays days = distribution_days(chart);
  const auto formatted = [](const std::vector<DayEvent>& events) {
    std::vector<marketdata::Distribution> out;
    out.reserve(events.size());
    for (const DayEvent& e : events) out.push_back({.date = format_day(e.day), .amount = e.value});
    return out;
  };
  return marketdata::Distributions{.currency = chart.meta.currency,
                                   .dividends = formatted(days.dividends),
                                   .capital_gains = formatted(days.capital_gains)};
}

repair::RepairEvidence repair_evidence(const Chart& chart) {
  const ExchangeZone zone = ExchangeZone::find(chart.meta.timezone);
  repair::RepairEvidence ev;
  ev.currency = chart.meta.currency.value_or("");
  ev.instrument_type = chart.meta.instrument_type.value_or("");
  ev.market_price = chart.meta.regular_market_price;
  if (chart.meta.regular_market_time) ev.market_day = zone.local_day(*chart.meta.regular_market_time);
  DistributionDays distributions = distribution_days(chart);
  ev.dividends = std::move(distributions.dividends);
  ev.capital_gains = std::move(distributions.capital_gains);
  for (const ChartSplit& s : chart.splits) {
    ev.splits.push_back({zone.local_day(s.date), s.numerator / s.denominator});
  }
  std::stable_sort(ev.splits.begin(), ev.splits.end(), [](auto& x, auto& y) { return x.day < y.day; });
  return ev;
}

PriceTable repaired_daily_table(const Chart& chart, const DayWindow& window, bool keep_empty_rows) {
  DailyBars bars = daily_bars(chart, DayWindow{}, keep_empty_rows, /*redate_late_bars=*/true);
  if (bars.empty()) return {};
  const repair::RepairLog log = repair::repair_bars(bars, repair_evidence(chart));
  const std::size_t first = trim_to_window(bars, window);
  PriceTable table = one_symbol_table(std::move(bars));
  report_repairs(log, first, table);
  return table;
}

}  // namespace mds::yahoo
