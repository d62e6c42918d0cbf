// Daily tables and split series from recorded and synthetic chart answers:
// local dates, the window trim, repeated live bars, missing rows, and the
// tables of many symbols.
#include "yahoo/chart_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/failure.h"
#include "fixtures.h"
#include "prices/price_rows.h"
#include "repair/price_repair.h"
#include "yahoo/timezone.h"

namespace mds::yahoo {
namespace {

using testing::fixture_body;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const DayWindow kWhole{};

std::int32_t day(const char* text) {
  std::int32_t d = 0;
  if (!parse_day(text, d)) throw std::runtime_error(std::string("bad test date ") + text);
  return d;
}

std::vector<std::string> dates_of(const DailyBars& bars) {
  std::vector<std::string> out;
  for (std::int32_t d : bars.days) out.push_back(format_day(d));
  return out;
}

// A chart with closes and adjusted closes only; the other fields missing.
Chart make_chart(const char* zone, std::vector<std::int64_t> stamps, std::vector<double> close,
                 std::vector<double> adj) {
  Chart c;
  c.meta.timezone = zone;
  const std::size_t n = stamps.size();
  c.timestamps = std::move(stamps);
  c.open = c.high = c.low = c.volume = std::vector<double>(n, kNaN);
  c.close = std::move(close);
  c.adjclose = std::move(adj);
  return c;
}

TEST(DailyBars, RecordedChartsAreDatedInTheExchangeZone) {
  struct Case {
    const char* fixture;
    std::size_t bars;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"yahoo-finance2/historical-via-chart-dividends-TSLA-no-dividends.json", 3303, "2010-06-29",
       "2023-08-11"},
      // New York bars at 13:30 UTC, then 14:30 UTC from 2020-11-02.
      {"yahoo-finance2/chart-AAPL-2020-08-31-to-2020-11-07.json", 49, "2020-08-31", "2020-11-06"},
      // London at 08:00 UTC, Toronto at 14:30 UTC, a US fund at 13:30 UTC.
      {"yahoo-finance2/chart-OCDO.L-2020-01-01-to-2020-01-03.json", 1, "2020-01-02", "2020-01-02"},
      {"yahoo-finance2/chart-0P000071W8.TO-2020-01-01-to-2020-01-03.json", 1, "2020-01-02",
       "2020-01-02"},
      {"yahoo-finance2/historical-via-chart-0P0000XTS7-2024-09-12-to-2024-09-16.json", 2,
       "2024-09-12", "2024-09-13"},
      // Live last bar at 16:00:01 New York on its own day.
      {"rust-client/history_chart_AAPL.json", 127, "2025-04-30", "2025-10-29"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const DailyBars bars = daily_bars(decode_chart(fixture_body(c.fixture)), kWhole, false);
    const std::vector<std::string> dates = dates_of(bars);
    ASSERT_EQ(dates.size(), c.bars);
    EXPECT_EQ(dates.front(), c.first);
    EXPECT_EQ(dates.back(), c.last);
    EXPECT_TRUE(std::adjacent_find(dates.begin(), dates.end(), std::greater_equal<>()) ==
                dates.end())
        << "dates not strictly ascending";
  }
}

TEST(DailyBars, SydneyOpensOnThePreviousUtcDay) {
  // 10:00 in Sydney: 23:00 UTC the day before in summer (AEDT), 00:00 UTC in winter.
  const Chart chart = make_chart("Australia/Sydney", {1705273200, 1705359600, 1721001600},
                                 {7.0, 7.1, 7.2}, {6.9, 7.0, 7.1});
  EXPECT_EQ(dates_of(daily_bars(chart, kWhole, false)),
            (std::vector<std::string>{"2024-01-15", "2024-01-16", "2024-07-15"}));
  // Trimmed by the local date, not the UTC one.
  const DayWindow window{.first = day("2024-01-15"), .end = day("2024-01-16")};
  EXPECT_EQ(dates_of(daily_bars(chart, window, false)), std::vector<std::string>{"2024-01-15"});
}

TEST(DailyBars, WindowIsInclusiveStartExclusiveEnd) {
  const Chart chart =
      decode_chart(fixture_body("yahoo-finance2/chart-AAPL-2020-08-31-to-2020-11-07.json"));
  struct Case {
    std::optional<const char*> first, end;
    std::vector<std::string> dates;
  };
  const Case cases[] = {
      {"2020-09-01", "2020-09-03", {"2020-09-01", "2020-09-02"}},
      {"2020-10-30", "2020-11-03", {"2020-10-30", "2020-11-02"}},  // across the clock change
      {"2020-09-05", "2020-09-08", {}},                            // weekend and Labor Day
      {std::nullopt, "2020-09-01", {"2020-08-31"}},
      {"2020-11-06", std::nullopt, {"2020-11-06"}},
  };
  for (const Case& c : cases) {
    DayWindow w;
    if (c.first) w.first = day(*c.first);
    if (c.end) w.end = day(*c.end);
    EXPECT_EQ(dates_of(daily_bars(chart, w, false)), c.dates)
        << c.first.value_or("-") << " " << c.end.value_or("-");
  }
}

TEST(DailyBars, RepeatedDayKeepsTheLaterBar) {
  // The recording's live bar (16:00:01 New York on 2025-10-29) after a
  // session bar of the same day, as Yahoo sends it during and after trading.
  Chart chart = decode_chart(fixture_body("rust-client/history_chart_AAPL.json"));
  const std::size_t live = chart.timestamps.size() - 1;
  auto insert_before_live = [&](std::vector<double>& v, double value) {
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(live), value);
  };
  chart.timestamps.insert(chart.timestamps.begin() + static_cast<std::ptrdiff_t>(live), 1761744600);
  for (auto* v :
       {&chart.open, &chart.high, &chart.low, &chart.close, &chart.adjclose, &chart.volume}) {
    insert_before_live(*v, 1.0);
  }
  const DailyBars bars = daily_bars(chart, kWhole, false);
  ASSERT_EQ(bars.days.size(), 127u);
  EXPECT_EQ(format_day(bars.days.back()), "2025-10-29");
  EXPECT_EQ(format_day(bars.days[bars.days.size() - 2]), "2025-10-28");
  EXPECT_DOUBLE_EQ(bars.close.back(), 269.70001220703125);
  EXPECT_DOUBLE_EQ(bars.adjclose.back(), 269.70001220703125);
  EXPECT_NE(bars.volume.back(), 1.0);

  // Bars out of time order: still one bar per day, the later one winning.
  const Chart shuffled = make_chart("America/New_York", {1705415400, 1705329000, 1705438800},
                                    {2.0, 1.0, 3.0}, {2.0, 1.0, 3.0});
  const DailyBars sorted = daily_bars(shuffled, kWhole, false);
  EXPECT_EQ(dates_of(sorted), (std::vector<std::string>{"2024-01-15", "2024-01-16"}));
  EXPECT_EQ(sorted.close, (std::vector<double>{1.0, 3.0}));
}

TEST(DailyBars, BarsWithoutAnyValueAreLeftOut) {
  Chart chart = make_chart("America/New_York", {1705329000, 1705415400, 1705501800},
                           {10.0, kNaN, kNaN}, {9.0, kNaN, kNaN});
  chart.volume[2] = 1000;  // a value of any field keeps the bar
  EXPECT_EQ(dates_of(daily_bars(chart, kWhole, false)),
            (std::vector<std::string>{"2024-01-15", "2024-01-17"}));
  EXPECT_EQ(dates_of(daily_bars(chart, kWhole, true)).size(), 3u);
  // A missing live bar does not hide the session bar of its day.
  Chart live = make_chart("America/New_York", {1705329000, 1705352401}, {10.0, kNaN}, {9.0, kNaN});
  const DailyBars bars = daily_bars(live, kWhole, false);
  EXPECT_EQ(bars.close, std::vector<double>{10.0});
}

TEST(DailyBars, AnswersWithoutBarsGiveEmptyTables) {
  for (const char* name :
       {"scheb-yahoo-finance-api/noData.json",
        "yahoo-finance2/"
        "chart-AAPL-2025-02-01-to-2025-02-02-includePrePost-false-interval-1m.json"}) {
    const DailyBars bars = daily_bars(decode_chart(fixture_body(name)), kWhole, false);
    EXPECT_TRUE(bars.empty()) << name;
    const PriceTable table = one_symbol_table(bars);
    EXPECT_TRUE(table.empty()) << name;
    EXPECT_TRUE(table.columns.empty()) << name;
  }
}

TEST(DailyBars, LateStampedBarsAreDatedOnTheirOwnDay) {
  // London opens at 08:00; around a clock change a bar of Tuesday came
  // stamped 23:00 local on Monday, after Monday's real bar.
  // 2024-03-25 08:00 (Mon), 2024-03-25 23:00 (Tue's bar), 2024-03-27 08:00 (Wed), GMT.
  Chart chart = make_chart("Europe/London", {1711353600, 1711407600, 1711526400}, {10.0, 11.0, 12.0},
                           {10.0, 11.0, 12.0});
  chart.meta.regular_session_start = 1711353600;
  const DailyBars guarded = daily_bars(chart, kWhole, false, true);
  EXPECT_EQ(dates_of(guarded), (std::vector<std::string>{"2024-03-25", "2024-03-26", "2024-03-27"}));
  EXPECT_EQ(guarded.close, (std::vector<double>{10.0, 11.0, 12.0}));
  // Without the guard the late bar takes Monday's place.
  const DailyBars plain = daily_bars(chart, kWhole, false, false);
  EXPECT_EQ(plain.close, (std::vector<double>{11.0, 12.0}));
  // An exchange whose session opens in the evening (futures at 18:00 New
  // York) keeps its bars of 21:00 on their own local day; so does one whose
  // session is not known.
  Chart evening = make_chart("America/New_York", {1711414800, 1711501200}, {1.0, 2.0}, {1.0, 2.0});
  evening.meta.regular_session_start = 1711404000;
  EXPECT_EQ(dates_of(daily_bars(evening, kWhole, false, true)),
            (std::vector<std::string>{"2024-03-25", "2024-03-26"}));
  chart.meta.regular_session_start.reset();
  EXPECT_EQ(daily_bars(chart, kWhole, false, true).close, (std::vector<double>{11.0, 12.0}));
}

TEST(DailyBars, TrimToWindowKeepsTheWindowsBars) {
  const Chart chart =
      decode_chart(fixture_body("yahoo-finance2/chart-AAPL-2020-08-31-to-2020-11-07.json"));
  DailyBars bars = daily_bars(chart, kWhole, false);
  const DailyBars expected =
      daily_bars(chart, DayWindow{.first = day("2020-09-01"), .end = day("2020-09-03")}, false);
  EXPECT_EQ(trim_to_window(bars, DayWindow{.first = day("2020-09-01"), .end = day("2020-09-03")}), 1u);
  EXPECT_EQ(bars.days, expected.days);
  EXPECT_EQ(bars.close, expected.close);
  EXPECT_EQ(bars.adjclose, expected.adjclose);
  EXPECT_EQ(bars.volume, expected.volume);
}

TEST(OneSymbolTable, HoldsEveryFieldUnderItsName) {
  const PriceTable table = one_symbol_table(daily_bars(
      decode_chart(fixture_body("yahoo-finance2/chart-AAPL-2020-01-01-to-2020-01-03.json")), kWhole,
      false));
  ASSERT_EQ(table.dates, std::vector<std::string>{"2020-01-02"});
  std::vector<std::string> labels;
  for (const Column& c : table.columns) {
    ASSERT_EQ(c.label.size(), 1u);
    labels.push_back(c.label[0]);
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Open", "High", "Low", "Close", "Adj Close", "Volume"}));
  // Close is Yahoo's split-adjusted close, Adj Close its own adjusted close.
  const json::Array rows = prices::_rows_from_frames("AAPL", table, std::nullopt).rows.to_array();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_DOUBLE_EQ(rows[0].find("close")->as_double(), 75.08750152587891);
  EXPECT_NEAR(rows[0].find("adjClose")->as_double(), 72.716, 0.001);
  EXPECT_TRUE(prices::_rows_from_frames("AAPL", table, std::nullopt).has_adjusted);

  // Without an adjusted close in the chart there is no such column.
  const PriceTable plain =
      one_symbol_table(daily_bars(make_chart("UTC", {0}, {1.0}, {}), kWhole, false));
  ASSERT_EQ(plain.columns.size(), 5u);
  for (const Column& c : plain.columns) EXPECT_NE(c.label[0], "Adj Close");
}

TEST(MergedTable, CoversTheUnionOfDays) {
  std::vector<DailyBars> bars(3);
  bars[0] = daily_bars(make_chart("America/New_York", {1705329000, 1705501800}, {10, 12}, {9, 11}),
                       kWhole, false);  // Jan 15 and 17
  bars[2] = daily_bars(make_chart("Australia/Sydney", {1705273200, 1705359600}, {7, 8}, {7, 8}),
                       kWhole, false);  // Jan 15 and 16 in Sydney
  const PriceTable table = merged_table({"AAPL", "NOSUCH", "BHP.AX"}, bars);
  EXPECT_EQ(table.dates, (std::vector<std::string>{"2024-01-15", "2024-01-16", "2024-01-17"}));
  ASSERT_EQ(table.columns.size(), 12u);  // six fields for each symbol with bars
  for (const Column& c : table.columns) {
    ASSERT_EQ(c.label.size(), 2u);
    EXPECT_NE(c.label[1], "NOSUCH");
    EXPECT_EQ(c.values.size(), 3u);
  }
  const std::vector<std::string> wanted_rows[] = {
      {"2024-01-15 10 9", "2024-01-17 12 11"},  // AAPL, absent on the 16th
      {"2024-01-15 7 7", "2024-01-16 8 8"},
  };
  const char* symbols[] = {"AAPL", "BHP.AX"};
  for (int s = 0; s < 2; ++s) {
    std::vector<std::string> got;
    const prices::RowsResult rows = prices::_rows_from_frames(symbols[s], table, std::nullopt);
    for (const json::Value& row : rows.rows.to_array()) {
      char text[64];
      std::snprintf(text, sizeof text, "%s %g %g", row.find("date")->as_string().c_str(),
                    row.find("close")->as_double(), row.find("adjClose")->as_double());
      got.push_back(text);
    }
    EXPECT_EQ(got, wanted_rows[s]) << symbols[s];
  }
  std::vector<DailyBars> none(2);
  EXPECT_TRUE(merged_table({"A", "B"}, none).empty());
}

TEST(SplitSeries, DatedByTheEventInTheExchangeZone) {
  struct Case {
    const char* name;
    Chart chart;
    std::vector<std::pair<std::string, double>> splits;
  };
  Chart reverse = make_chart("Australia/Sydney", {}, {}, {});
  // Keyed by ts strings in the answer, so possibly out of order.
  reverse.splits = {{1705273200, 1, 10}, {1600000000, 3.0, 2.0}};
  const Case cases[] = {
      {"daily chart",
       decode_chart(fixture_body("yahoo-finance2/chart-AAPL-2020-08-31-to-2020-11-07.json")),
       {{"2020-08-31", 4.0}}},
      // Monthly buckets: the key is 2020-08-01, the event's date 2020-08-31.
      {"monthly chart",
       decode_chart(fixture_body("scheb-yahoo-finance-api/splitData.json")),
       {{"2020-08-31", 4.0}}},
      {"reverse split, Sydney dates, sorted", reverse, {{"2020-09-13", 1.5}, {"2024-01-15", 0.1}}},
      {"no events",
       decode_chart(fixture_body("yahoo-finance2/chart-QQQ-2020-01-01-to-2020-01-03.json")),
       {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, double>> got;
    for (const Split& s : split_series(c.chart)) got.emplace_back(s.date, s.ratio);
    EXPECT_EQ(got, c.splits) << c.name;
  }
}

TEST(Distributions, DatedByTheEventInTheExchangeZoneAsTheRepairReadsThem) {
  using Dated = std::vector<std::pair<std::string, double>>;
  const auto dated = [](const std::vector<marketdata::Distribution>& list) {
    Dated out;
    for (const marketdata::Distribution& d : list) out.emplace_back(d.date, d.amount);
    return out;
  };
  struct Case {
    const char* name;
    Chart chart;
    std::optional<std::string> currency;
    Dated dividends;
    Dated capital_gains;
  };
  // Keyed by ts strings in the answer, so possibly out of order; 23:00 UTC is
  // the next day in Sydney. A zone the tz database does not know is not looked
  // up without events.
  Chart sydney = make_chart("Australia/Sydney", {}, {}, {});
  sydney.meta.currency = "AUD";
  sydney.dividends = {{1705273200, 0.4}, {1600000000, kNaN}};
  sydney.capital_gains = {{1702594800, 1.25}};
  Chart no_zone = make_chart("", {}, {}, {});
  no_zone.meta.currency = "GBp";
  const Case cases[] = {
      // Monthly buckets: the key is the month's start, the date the ex-date.
      {"monthly chart", decode_chart(fixture_body("scheb-yahoo-finance-api/dividendData.json")), "USD",
       {}, {}},
      {"daily chart", decode_chart(fixture_body("yahoo-finance2/chart-AAPL-2020-08-31-to-2020-11-07.json")),
       "USD", {{"2020-11-06", 0.205}}, {}},
      {"sorted, Sydney dates, amounts unfiltered", sydney, "AUD",
       {{"2020-09-13", kNaN}, {"2024-01-15", 0.4}}, {{"2023-12-15", 1.25}}},
      {"no events and no zone", no_zone, "GBp", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const marketdata::Distributions got = distributions_of(c.chart);
    EXPECT_EQ(got.currency, c.currency);
    if (c.name == std::string("monthly chart")) {
      ASSERT_EQ(got.dividends.size(), 20u);
      EXPECT_EQ(dated(got.dividends)[2], (std::pair<std::string, double>("2020-05-08", 0.205)));
    } else {
      const Dated dividends = dated(got.dividends);
      ASSERT_EQ(dividends.size(), c.dividends.size());
      for (std::size_t i = 0; i < dividends.size(); ++i) {
        EXPECT_EQ(dividends[i].first, c.dividends[i].first);
        EXPECT_TRUE(dividends[i].second == c.dividends[i].second ||
                    (std::isnan(dividends[i].second) && std::isnan(c.dividends[i].second)));
      }
      EXPECT_EQ(dated(got.capital_gains), c.capital_gains);
    }
    // The repair's evidence holds the same events on the same days.
    if (c.chart.meta.timezone.empty()) continue;
    const repair::RepairEvidence evidence = repair_evidence(c.chart);
    ASSERT_EQ(evidence.dividends.size(), got.dividends.size());
    for (std::size_t i = 0; i < got.dividends.size(); ++i) {
      EXPECT_EQ(format_day(evidence.dividends[i].day), got.dividends[i].date);
    }
    ASSERT_EQ(evidence.capital_gains.size(), got.capital_gains.size());
  }
}

TEST(ChartQuery, AsksForADayOfMarginOnEachSide) {
  const std::int64_t now = 1765000000;  // 2025-12-06
  struct Case {
    DayWindow window;
    bool splits;
    const char* query;
  };
  const Case cases[] = {
      // An open start asks for the hundred years Yahoo serves in one request: from early 1926-01-01.
      {{}, true,
       "period1=-1388513600&period2=1765086400&interval=1d&includePrePost=false&events=split"},
      // 2024-01-14 and 2024-02-02 at 00:00 UTC.
      {{.first = day("2024-01-15"), .end = day("2024-02-01")},
       false,
       "period1=1705190400&period2=1706832000&interval=1d&includePrePost=false"},
      // Before 1970 the start is negative, not raised to 1970.
      {{.first = day("1970-01-01"), .end = std::nullopt},
       false,
       "period1=-86400&period2=1765086400&interval=1d&includePrePost=false"},
      {{.first = day("1962-01-02"), .end = day("1980-01-01")},
       false,
       "period1=-252460800&period2=315619200&interval=1d&includePrePost=false"},
      // An open start whose end is early never asks before 1900-01-01.
      {{.first = std::nullopt, .end = day("1950-01-01")},
       false,
       "period1=-2208988800&period2=-631065600&interval=1d&includePrePost=false"},
      // A start further back than one request spans is raised to the earliest it may ask for.
      {{.first = day("1901-01-01"), .end = std::nullopt},
       false,
       "period1=-1388513600&period2=1765086400&interval=1d&includePrePost=false"},
  };
  for (const Case& c : cases) EXPECT_EQ(chart_query(c.window, "1d", c.splits, now), c.query);
  // For the repair of bad prices: the events it reads, and 30 days before the
  // first day (2023-12-15 at 00:00 UTC).
  EXPECT_EQ(chart_query({.first = day("2024-01-15"), .end = day("2024-02-01")}, "1d", false, now, true),
            "period1=1702598400&period2=1706832000&interval=1d&includePrePost=false"
            "&events=div%7Csplit%7CcapitalGains");
  EXPECT_EQ(chart_query({}, "1d", true, now, true),
            "period1=-1388513600&period2=1765086400&interval=1d&includePrePost=false"
            "&events=div%7Csplit%7CcapitalGains");
  EXPECT_EQ(splits_query(now),
            "period1=-1388513600&period2=1765086400&interval=1mo&includePrePost=false&events=split");
  EXPECT_EQ(distributions_query(now),
            "period1=-1388513600&period2=1765086400&interval=1mo&includePrePost=false"
            "&events=div%7CcapitalGains");
}

TEST(DayWindow, ReadsStartAndEnd) {
  HistoryOptions o;
  EXPECT_TRUE(day_window(o).whole_history());
  o.start = "";
  EXPECT_TRUE(day_window(o).whole_history());
  o.start = "2024-01-15";
  o.end = "2024-01-15";
  EXPECT_TRUE(day_window(o).empty());
  o.end = "2024-01-16";
  EXPECT_FALSE(day_window(o).empty());
  o.start = "2024-1-15";
  try {
    day_window(o);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::BadParam);
    EXPECT_EQ(std::string(f.what()), "start must be a date YYYY-MM-DD, not '2024-1-15'");
  }
}

}  // namespace
}  // namespace mds::yahoo
