// The repair of bad daily prices: documented fault shapes injected into clean
// recorded series (the truth is the recording), one table per rule; shapes
// too ambiguous to repair are left alone and reported; clean recordings come
// through untouched; repairing twice changes nothing more.
#include "repair/price_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"
#include "yahoo/chart.h"
#include "yahoo/chart_table.h"
#include "yahoo/timezone.h"

namespace mds::repair {
namespace {

using marketdata::PriceTable;
using testing::fixture_body;
using yahoo::Chart;
using yahoo::daily_bars;
using yahoo::DayWindow;
using yahoo::decode_chart;
using yahoo::format_day;
using yahoo::one_symbol_table;
using yahoo::parse_day;
using yahoo::repair_evidence;
using yahoo::repaired_daily_table;

// Marks a missing price. NaN compares unequal to itself, which is why the comparisons below go
// through same().
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// 252 bars from 2021-02-01 to 2022-01-31, dividends (0.56, 0.56, 0.56, 0.62)
// on 2021-02-17, 2021-05-19, 2021-08-18 and 2021-11-17.
constexpr const char* kMsft =
    "yahoo-finance2/historical-via-chart-MSFT-dividends-2021-02-01-to-2022-01-31.csv.json";
// 3303 bars from 2010-06-29 to 2023-08-11, adjusted for the 5:1 split of
// 2020-08-31 and the 3:1 split of 2022-08-25 (the recording has no events).
constexpr const char* kTsla = "yahoo-finance2/historical-via-chart-dividends-TSLA-no-dividends.json";

// Throws instead of using an ASSERT macro, which cannot be used in a function that returns a
// value. A mistyped date therefore ends the test instead of selecting day 0.
std::int32_t day(const char* text) {
  std::int32_t d = 0;
  if (!parse_day(text, d)) throw std::runtime_error(std::string("bad test date ") + text);
  return d;
}

// A recorded series with the evidence the repair reads.
struct Series {
  DailyBars bars;
  RepairEvidence evidence;
};

// Bars and evidence come from the same chart, so the recorded dividends match the steps in the
// adjusted close until a case changes one of them.
Series recording(const char* fixture) {
  const Chart chart = decode_chart(fixture_body(fixture));
  return {daily_bars(chart, DayWindow{}, false), repair_evidence(chart)};
}

// The date must be a trading day of the series, otherwise this throws. Because it returns an
// index, arithmetic such as at - 5 counts sessions and not calendar days.
std::size_t bar(const DailyBars& b, const char* date) {
  for (std::size_t i = 0; i < b.days.size(); ++i) {
    if (b.days[i] == day(date)) return i;
  }
  throw std::runtime_error(std::string("no bar on ") + date);
}

// Multiplies the prices of bars [from, to) by `f`, and their volume by `v`.
void scale(DailyBars& b, std::size_t from, std::size_t to, double f, double v = 1) {
  for (std::size_t i = from; i < to; ++i) {
    // All five price series move together, so the ratio of adjusted close to close stays as it was
    // and the fault does not look like a dividend step. With [40, 41) a single bar is hit.
    for (auto* values : {&b.open, &b.high, &b.low, &b.close, &b.adjclose}) (*values)[i] *= f;
    b.volume[i] *= v;
  }
}

// Multiplies the adjusted close of bars [0, to) by `f`: a dividend step
// taken away (f = 1 / step) or added.
void scale_adjusted(DailyBars& b, std::size_t to, double f) {
  // Every ratio before bar `to` changes by the same factor, so the steps between those bars
  // survive and only the step at `to` itself moves.
  for (std::size_t i = 0; i < to; ++i) b.adjclose[i] *= f;
}

// The step of the adjusted-close-to-close ratio at bar e.
double ratio_step(const DailyBars& b, std::size_t e) {
  // Needs e >= 1. With a close of 100 before a dividend of 0.56, the ratio is 0.9944 before the
  // ex-date and 1 from it on, so the step is 0.9944, or 1 - dividend / previous close. Without a
  // dividend it is 1.
  return (b.adjclose[e - 1] / b.close[e - 1]) / (b.adjclose[e] / b.close[e]);
}

// Exact on purpose: an untouched row must be the same number, not a close one, and a hole that
// stays a hole counts as unchanged.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

std::vector<std::pair<std::string, std::string>> suspects_of(const RepairLog& log,
                                                             const DailyBars& b) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const BarSuspect& s : log.suspects) out.emplace_back(format_day(b.days[s.bar]), kind_name(s.kind));
  return out;
}

struct FaultCase {
  const char* shape;  // the real case the injected fault copies
  const char* fixture;
  std::function<void(Series&)> truth;  // relabelling, recorded events: still clean
  std::function<void(DailyBars&)> fault;
  // Left out of a row, this stays empty, and the test then demands that the repair reports no
  // suspect at all.
  std::vector<std::pair<std::string, std::string>> suspects = {};
};

// Repairing a second time changes nothing more.
void expect_idempotent(const DailyBars& once, const RepairEvidence& evidence) {
  DailyBars twice = once;
  // The evidence is the same as in the first pass, so a recorded split or dividend that has
  // already been acted on must not be applied again. Both the log and the values are checked.
  const RepairLog again = repair_bars(twice, evidence);
  EXPECT_TRUE(again.changes.empty()) << "a second repair changed " << again.changes.size() << " bars";
  for (std::size_t i = 0; i < once.days.size(); ++i) {
    ASSERT_TRUE(same(twice.close[i], once.close[i]) && same(twice.adjclose[i], once.adjclose[i]))
        << format_day(once.days[i]);
  }
}

// Every injected row comes back within 0.5 % of the truth, every other row
// exactly as served.
void expect_repaired(const FaultCase& c) {
  SCOPED_TRACE(c.shape);
  Series s = recording(c.fixture);
  // A row may give nullptr here, which makes an empty std::function; calling that would throw.
  if (c.truth) c.truth(s);
  // Taken after truth() and before fault(): what truth() changes belongs to the clean series, and
  // only what fault() changes has to be undone.
  const DailyBars truth = s.bars;
  DailyBars faulty = truth;
  c.fault(faulty);
  DailyBars fixed = faulty;
  const RepairLog log = repair_bars(fixed, s.evidence);
  std::size_t injected = 0;
  for (std::size_t i = 0; i < truth.days.size(); ++i) {
    const std::string date = format_day(truth.days[i]);
    // Close and adjusted close decide whether a row counts as injected. A row in which neither was
    // hit must come back identical, so a repair that reaches past the edge of a block fails here.
    if (same(faulty.close[i], truth.close[i]) && same(faulty.adjclose[i], truth.adjclose[i])) {
      EXPECT_TRUE(same(fixed.close[i], faulty.close[i]) && same(fixed.adjclose[i], faulty.adjclose[i]))
          << "a clean row changed on " << date;
      continue;
    }
    ++injected;
    // The bound is relative to the true price: a close of 240 may be off by 1.2. Prices rebuilt
    // from a neighbour's ratio need not match to the last digit.
    EXPECT_NEAR(fixed.close[i], truth.close[i], 0.005 * truth.close[i]) << date;
    EXPECT_NEAR(fixed.adjclose[i], truth.adjclose[i], 0.005 * truth.adjclose[i]) << date;
  }
  // Guards against a fault that hits nothing, which would otherwise pass as a series of clean
  // rows.
  EXPECT_GT(injected, 0u);
  EXPECT_EQ(suspects_of(log, fixed), c.suspects);
  expect_idempotent(fixed, s.evidence);
}

// The faulty series comes back exactly as served, with the suspects listed.
void expect_left_alone(const FaultCase& c) {
  SCOPED_TRACE(c.shape);
  Series s = recording(c.fixture);
  if (c.truth) c.truth(s);
  DailyBars faulty = s.bars;
  c.fault(faulty);
  DailyBars after = faulty;
  // The result is compared with the faulty series, not with the recording. There is no count of
  // injected rows here, since a case may put its whole fault into the evidence and leave the bars
  // alone.
  const RepairLog log = repair_bars(after, s.evidence);
  EXPECT_TRUE(log.changes.empty());
  for (std::size_t i = 0; i < faulty.days.size(); ++i) {
    ASSERT_TRUE(same(after.close[i], faulty.close[i]) && same(after.adjclose[i], faulty.adjclose[i]))
        << format_day(faulty.days[i]);
  }
  EXPECT_EQ(suspects_of(log, after), c.suspects);
}

auto listed_in(const char* currency, const char* type = "EQUITY") {
  // Captures by value because the returned function runs after listed_in() has returned; the
  // pointers refer to string literals, which live on.
  return [=](Series& s) {
    s.evidence.currency = currency;
    s.evidence.instrument_type = type;
  };
}

// The quote's price and time as Yahoo gives them with a current series.
void anchored(Series& s) {
  // Reads the last bar at the time of the call. Since truth() runs before fault(), the quote keeps
  // the correct level even where the fault later covers the latest bar.
  s.evidence.market_price = s.bars.close.back();
  s.evidence.market_day = s.bars.days.back();
}

// The ratio is new shares per old: 5 for a 5:1 split, 0.1 for a 1:10 consolidation. A bar left
// unadjusted before a 5:1 split is therefore 5 times too high in price and shows a fifth of the
// volume.
auto with_split(const char* date, double ratio, const char* currency = "USD") {
  return [=](Series& s) {
    listed_in(currency)(s);
    s.evidence.splits.push_back({day(date), ratio});
  };
}

TEST(PriceRepair, UnitSlipsAreRepaired) {
  const FaultCase cases[] = {
      {"AET.L: a 14-bar block at 1/100 among pence bars", kMsft, listed_in("GBp"),
       [](DailyBars& b) { scale(b, 100, 114, 0.01); }},
      {"ULVR.L 2021-01-06: one bar at 1/100", kMsft, listed_in("GBp"),
       [](DailyBars& b) { scale(b, 40, 41, 0.01); }},
      {"6098.T 2020-10-30: one bar 100 times too big", kMsft, listed_in("JPY"),
       [](DailyBars& b) { scale(b, 180, 181, 100); }},
      {"AXE.AX 2021-02-22: two bars 100 times too big", kMsft, listed_in("AUD"),
       [](DailyBars& b) { scale(b, 20, 22, 100); }},
      {"NVT.L 2024: two blocks of three and four weeks at 1/100", kMsft, listed_in("GBp"),
       [](DailyBars& b) {
         // Two separate blocks with good bars between and around them: both have to be found, and
         // the stretch from 45 to 149 must stay as it is.
         scale(b, 30, 45, 0.01);
         scale(b, 150, 170, 0.01);
       }},
      {"EZJ.L 2020-04-22: pounds from a day on through the latest bar, the quote's price in pence",
       kMsft,
       [](Series& s) {
         // The fault runs through the last bar, so the series never returns to its old level. The
         // quote's price is what tells the wrong side from the right one; the same shape without
         // it is left alone in the next test.
         listed_in("GBp")(s);
         anchored(s);
       },
       [](DailyBars& b) { scale(b, 200, b.days.size(), 0.01); }},
      // The cents level is the higher one: it agrees with the quote's price
      // even where most bars are in dollars.
      {"USX (US cents): dollars printed for most of the series, the quote's price in cents", kMsft,
       [](Series& s) {
         // Of the 252 bars, the 212 from 20 to 231 are in dollars and just 40 stay in cents, so
         // taking the level of the majority would repair the wrong side.
         listed_in("USX")(s);
         anchored(s);
       },
       [](DailyBars& b) { scale(b, 20, b.days.size() - 20, 0.01); }},
      {"Kuwait: a block at 1/1000 on a fils listing", kMsft, listed_in("KWF"),
       [](DailyBars& b) { scale(b, 60, 70, 0.001); }},
      {"a mutual fund reporting volume 0: a block at 1/100", kMsft,
       [](Series& s) {
         listed_in("USD", "MUTUALFUND")(s);
         // Zero volume throughout is part of the truth here, so it must not keep the block from
         // being repaired.
         for (double& v : s.bars.volume) v = 0;
       },
       [](DailyBars& b) { scale(b, 120, 130, 0.01); }},
      {"AET.L suspended (open = high = low = close, volume 0) at 1/100", kMsft,
       [](Series& s) {
         listed_in("GBp")(s);
         // The flat stretch covers bars 95 to 119 and the fault bars 100 to 113, so the slip
         // begins and ends among bars that are themselves flat and without volume. The flat bars
         // on either side must not be changed.
         for (std::size_t i = 95; i < 120; ++i) {
           s.bars.open[i] = s.bars.high[i] = s.bars.low[i] = s.bars.close[i] = s.bars.close[95];
           s.bars.adjclose[i] = s.bars.adjclose[95];
           s.bars.volume[i] = 0;
         }
       },
       [](DailyBars& b) { scale(b, 100, 114, 0.01); }},
  };
  for (const FaultCase& c : cases) expect_repaired(c);
}

TEST(PriceRepair, UnitShapesWithoutEvidenceAreLeftAlone) {
  const FaultCase cases[] = {
      {"EZJ.L switch to pounds with no current quote to anchor it", kMsft, listed_in("GBp"),
       [](DailyBars& b) { scale(b, 200, b.days.size(), 0.01); },
       // (a dividend on the stretch cannot be checked against its close)
       {{"2021-11-15", "unit"}, {"2021-11-17", "dividend"}}},
      {"a consolidation Yahoo did not record: prices 100 times up, volume 100 times down", kMsft,
       listed_in("USD"), [](DailyBars& b) { scale(b, 100, 114, 100, 0.01); },
       {{"2021-06-24", "unit"}}},
      {"the quote's price disagrees with the pence level", kMsft,
       [](Series& s) {
         // Dividing the anchor by 100 puts the quote on the level of the 14 faulty bars and
         // against the other 238. With the evidence split, nothing is changed and both edges of
         // the block, bars 100 and 114, are reported.
         listed_in("GBp")(s);
         anchored(s);
         *s.evidence.market_price /= 100;
       },
       [](DailyBars& b) { scale(b, 100, 114, 0.01); },
       {{"2021-06-24", "unit"}, {"2021-07-15", "unit"}}},
      {"a cryptocurrency moving 100-fold is not a slip", kMsft, listed_in("USD", "CRYPTOCURRENCY"),
       [](DailyBars& b) { scale(b, 100, 114, 0.01); }},
      {"genuine moves: -60 %, +150 %, and a 60-fold jump", kTsla, listed_in("USD"),
       [](DailyBars& b) {
         // Each factor runs to the end of the series, so they add up: 0.4 from bar 1000, 0.4 * 2.5
         // = 1 from bar 1500, and 60 from bar 2500. The levels last, and none of the jumps is near
         // 100.
         scale(b, 1000, b.days.size(), 0.4);
         scale(b, 1500, b.days.size(), 2.5);
         scale(b, 2500, b.days.size(), 60);
       }},
      {"a suspended flat stretch with volume 0", kMsft, listed_in("GBp"),
       [](DailyBars& b) {
         // Starts at 20 so that bar 19, the source of the copied price, is untouched. Nothing is
         // off by a unit here, so neither a change nor a suspect is expected.
         for (std::size_t i = 20; i < 60; ++i) {
           b.open[i] = b.high[i] = b.low[i] = b.close[i] = b.close[19];
           b.adjclose[i] = b.adjclose[19];
           b.volume[i] = 0;
         }
       }},
  };
  for (const FaultCase& c : cases) expect_left_alone(c);
}

TEST(PriceRepair, SplitFaultsNearARecordedSplitAreRepaired) {
  const FaultCase cases[] = {
      {"4063.T 5:1: unadjusted (and volume /5) up to one session before the date", kTsla,
       with_split("2020-08-31", 5),
       [](DailyBars& b) {
         const std::size_t at = bar(b, "2020-08-31");
         // The end is exclusive, so bar at - 1 is already adjusted and the jump lies one session
         // before the recorded date. The repair has to allow for that distance.
         scale(b, 0, at - 1, 5, 0.2);
       }},
      {"4063.T 5:1: ten unadjusted sessions before the date, volume /5", kTsla,
       with_split("2020-08-31", 5),
       [](DailyBars& b) {
         const std::size_t at = bar(b, "2020-08-31");
         // Unlike the case above, the faulty stretch has an edge on both sides: the bars before at
         // - 10 are adjusted and must not be divided again.
         scale(b, at - 10, at - 1, 5, 0.2);
       }},
      {"MOB.ST 1:10: one bar two sessions before at 1/10, volume 10 times", kMsft,
       with_split("2021-06-15", 0.1),
       [](DailyBars& b) {
         const std::size_t at = bar(b, "2021-06-15");
         // For a 1:10 consolidation the directions are reversed: an unadjusted bar shows a tenth
         // of the price and ten times the volume.
         scale(b, at - 2, at - 1, 0.1, 10);
       }},
      {"LA.V 1:10: the split-day bar at 1/10", kMsft, with_split("2021-06-15", 0.1),
       [](DailyBars& b) {
         const std::size_t at = bar(b, "2021-06-15");
         // The volume is left as recorded, so this single bar on the split date has to be repaired
         // from its price alone.
         scale(b, at, at + 1, 0.1);
       }},
      {"SPM.MI 1:10 applied twice on the three bars before the date", kMsft,
       with_split("2021-06-15", 0.1),
       [](DailyBars& b) {
         const std::size_t at = bar(b, "2021-06-15");
         // Adjusting a second time multiplies prices that were already right by 10 and cuts the
         // volume to a tenth, the opposite of a missing adjustment.
         scale(b, at - 3, at, 10, 0.1);
       }},
      {"CNE.L 0.4714 with a special dividend: the bar a week before unadjusted", kMsft,
       [](Series& s) {
         // The truth: a genuine drop to 0.45 on the day of the consolidation,
         // which a special dividend of 53 % explains.
         with_split("2021-06-15", 0.4714, "GBp")(s);
         DailyBars& b = s.bars;
         const std::size_t at = bar(b, "2021-06-15");
         const double step = ratio_step(b, at);  // 1 (no dividend here)
         // Raising the earlier closes by 2.2 makes the close fall to 1 / 2.2 = 0.45 on the date.
         // The adjusted close gets 0.47 on top, the step of a 53 % dividend, so it falls only to 1
         // / (2.2 * 0.47) = 0.97.
         for (std::size_t i = 0; i < at; ++i) {
           b.close[i] *= 2.2;
           b.adjclose[i] *= 2.2 * 0.47 * step;
         }
         for (DayEvent& d : s.evidence.dividends) {
           if (d.day < day("2021-06-15")) d.value *= 2.2;  // adjusted like the close
         }
         // Must follow the loop: close[at - 1] is then the raised price, and 1 - 0.53 gives
         // exactly the 0.47 used above.
         s.evidence.dividends.push_back({day("2021-06-15"), 0.53 * b.close[at - 1]});
         // The new dividend was appended behind those of August and November; sorting puts the
         // events back in order of day.
         std::sort(s.evidence.dividends.begin(), s.evidence.dividends.end(),
                   [](auto& x, auto& y) { return x.day < y.day; });
       },
       [](DailyBars& b) {
         const std::size_t at = bar(b, "2021-06-15");
         // The bar is off by the split ratio 0.4714, very near the genuine drop to 0.45 five
         // sessions later. The repair must fix the one and leave the other.
         scale(b, at - 5, at - 4, 0.4714);
       }},
  };
  for (const FaultCase& c : cases) expect_repaired(c);
}

// These are near neighbours of the repaired shapes. A boundary one session before the date is
// repaired, one six sessions before it is only reported; a stretch at 5 times the price is only
// reported when its volume did not fall to a fifth. The last two rows expect no report either.
TEST(PriceRepair, SplitShapesWithoutEvidenceAreLeftAlone) {
  const FaultCase cases[] = {
      {"DEX.AX: the boundary six sessions before the recorded date", kTsla,
       with_split("2020-08-31", 5),
       [](DailyBars& b) { scale(b, 0, bar(b, "2020-08-31") - 6, 5, 0.2); },
       {{"2020-08-21", "split"}}},
      {"4063.T stretch whose volume does not move", kTsla, with_split("2020-08-31", 5),
       [](DailyBars& b) { scale(b, 0, bar(b, "2020-08-31"), 5); }, {{"2020-08-31", "split"}}},
      {"a split Yahoo did not record is never acted on", kTsla, listed_in("USD"),
       [](DailyBars& b) { scale(b, 0, bar(b, "2020-08-31"), 5, 0.2); }},
      {"a 3:2 split is too small to tell from a day's move", kMsft, with_split("2021-06-15", 1.5),
       [](DailyBars& b) { scale(b, bar(b, "2021-06-11"), bar(b, "2021-06-14"), 1.5); }},
  };
  for (const FaultCase& c : cases) expect_left_alone(c);
}

TEST(PriceRepair, MissingDividendStepsAreRestored) {
  const FaultCase cases[] = {
      {"8TRA.DE 2023-06-02: the step of a EUR 0.70 dividend missing", kMsft, nullptr,
       [](DailyBars& b) {
         const std::size_t e = bar(b, "2021-05-19");
         // Multiplying by the inverse takes the step away: with a previous close of 200 it is 1 -
         // 0.56 / 200 = 0.9972, and afterwards the ratio is the same on both sides of the ex-date.
         scale_adjusted(b, e, 1 / ratio_step(b, e));
       }},
      {"1398.HK and 3988.HK: two steps missing", kMsft, nullptr,
       [](DailyBars& b) {
         // The order of the dates does not matter. Removing the August step scales both sides of
         // the May date alike, so the May step is still measured correctly.
         for (const char* date : {"2021-08-18", "2021-05-19"}) {
           const std::size_t e = bar(b, date);
           scale_adjusted(b, e, 1 / ratio_step(b, e));
         }
       }},
  };
  for (const FaultCase& c : cases) expect_repaired(c);
}

TEST(PriceRepair, DividendShapesWithoutEvidenceAreLeftAlone) {
  const FaultCase cases[] = {
      {"CLC.L: a pence price with its dividend in pounds, Yahoo's step to match", kMsft,
       [](Series& s) {
         listed_in("GBp")(s);
         for (DayEvent& d : s.evidence.dividends) {
           // The recorded amount becomes 0.0056. The fault below gives the adjusted close the step
           // of that small amount, so Yahoo's data agree with each other and the dividend can only
           // be reported.
           if (d.day == day("2021-05-19")) d.value /= 100;
         }
       },
       [](DailyBars& b) {
         const std::size_t e = bar(b, "2021-05-19");
         const double wrong = 1 - 0.0056 / b.close[e - 1];
         // Dividing by the present step first removes it, so the step left at e is `wrong` alone.
         scale_adjusted(b, e, wrong / ratio_step(b, e));
       },
       {{"2021-05-19", "dividend"}}},
      {"ALC.SW: the same dividend on two days, both adjusted", kMsft,
       [](Series& s) {
         s.evidence.dividends.push_back({day("2021-05-20"), 0.56});
         std::sort(s.evidence.dividends.begin(), s.evidence.dividends.end(),
                   [](auto& x, auto& y) { return x.day < y.day; });
       },
       [](DailyBars& b) {
         const std::size_t e = bar(b, "2021-05-20");
         // The recording has no step on this day, so the factor adds one of the same size next to
         // the real one of 2021-05-19.
         scale_adjusted(b, e, 1 - 0.56 / b.close[e - 1]);
       },
       {{"2021-05-20", "duplicateDividend"}}},
      {"JENYX: a distribution whose capital gain is counted twice", kMsft, nullptr,
       [](DailyBars& b) {
         const std::size_t e = bar(b, "2021-08-18");
         const double step = ratio_step(b, e);
         // 1 - step is the share of the price paid out, and the fault doubles it: a step of 0.998
         // becomes 0.996.
         scale_adjusted(b, e, (1 - 2 * (1 - step)) / step);
       },
       {{"2021-08-18", "dividend"}}},
      {"an adjusted-close step where no dividend is recorded", kMsft,
       [](Series& s) { s.evidence.dividends.erase(s.evidence.dividends.begin() + 2); },
       [](DailyBars&) {}, {{"2021-08-18", "step"}}},
  };
  // The last row needs no fault: its truth() erases the third dividend, 2021-08-18, while the step
  // in the adjusted close remains, so that step has no event to explain it.
  for (const FaultCase& c : cases) expect_left_alone(c);
}

TEST(PriceRepair, MissingPricesAreRebuiltFromTheirPartner) {
  const FaultCase cases[] = {
      {"a null close in an otherwise complete answer", kMsft, nullptr,
       [](DailyBars& b) { b.close[30] = kNaN; }},
      {"a 0 close", kMsft, nullptr, [](DailyBars& b) { b.close[31] = 0; }},
      {"a null adjclose where close is valid", kMsft, nullptr,
       [](DailyBars& b) { b.adjclose[32] = kNaN; }},
      {"holes before and after a dividend's neighbours", kMsft, nullptr,
       [](DailyBars& b) {
         // The ex-date 2021-05-19 is bar 75, so the holes lie five bars before and five after it.
         // Each has neighbours with one common ratio, from which the missing price follows.
         b.adjclose[70] = kNaN;
         b.close[80] = kNaN;
       }},
  };
  for (const FaultCase& c : cases) expect_repaired(c);
  // Where a dividend falls between the neighbours the ratio is unknown.
  expect_left_alone({"a null close on an ex-date", kMsft, nullptr,
                     [](DailyBars& b) { b.close[bar(b, "2021-05-19")] = kNaN; }});
  // Bar 74 has the old ratio before it and the new one after it. The expected suspects are empty,
  // so such a hole is neither filled nor reported.
  expect_left_alone({"a null adjclose just before an ex-date", kMsft, nullptr,
                     [](DailyBars& b) { b.adjclose[bar(b, "2021-05-19") - 1] = kNaN; }});
}

// Every daily recording: the same table with repair as without, and no report.
TEST(PriceRepair, CleanRecordingsComeThroughUntouched) {
  for (const char* fixture :
       {kMsft, kTsla, "yahoo-finance2/chart-AAPL-2020-08-31-to-2020-11-07.json",
        "yahoo-finance2/chart-AAPL-2020-01-01-to-2020-01-03.json", "rust-client/history_chart_AAPL.json",
        "scheb-yahoo-finance-api/historicalData.json", "yahoo-finance2/chart-OCDO.L-2020-01-01-to-2020-01-03.json",
        "yahoo-finance2/chart-QQQ-2020-01-01-to-2020-01-03.json",
        "yahoo-finance2/chart-0P000071W8.TO-2020-01-01-to-2020-01-03.json",
        "yahoo-finance2/historical-via-chart-0P0000XTS7-2024-09-12-to-2024-09-16.json"}) {
    SCOPED_TRACE(fixture);
    const Chart chart = decode_chart(fixture_body(fixture));
    // The plain table is built from the same chart and window without the repair, so any
    // difference between the two comes from the repair.
    const PriceTable plain = one_symbol_table(daily_bars(chart, DayWindow{}, false));
    const PriceTable repaired = repaired_daily_table(chart, DayWindow{}, false);
    EXPECT_EQ(repaired.dates, plain.dates);
    ASSERT_EQ(repaired.columns.size(), plain.columns.size());
    for (std::size_t k = 0; k < plain.columns.size(); ++k) {
      for (std::size_t i = 0; i < plain.rows(); ++i) {
        ASSERT_TRUE(same(repaired.columns[k].values[i], plain.columns[k].values[i]))
            << plain.columns[k].label[0] << " " << plain.dates[i];
      }
    }
    EXPECT_TRUE(repaired.repaired.empty());
    EXPECT_TRUE(repaired.suspect.empty());
  }
}

TEST(PriceRepair, ReportHoldsRunsOfTheWindowsRows) {
  // The AET.L block in a chart, cut by a window that starts inside it.
  Chart chart = decode_chart(fixture_body(kMsft));
  chart.meta.currency = "GBp";
  for (std::size_t i = 100; i < 114; ++i) {
    // The fault goes into the chart and not into bars, because repaired_daily_table() takes the
    // chart and derives its own bars from it.
    for (auto* v : {&chart.open, &chart.high, &chart.low, &chart.close, &chart.adjclose}) (*v)[i] /= 100;
  }
  chart.close[150] = kNaN;
  const DailyBars bars = daily_bars(chart, DayWindow{}, false);
  // Starts at bar 105, inside the block of bars 100 to 113, and reaches past the hole at bar 150.
  const DayWindow window{.first = bars.days[105], .end = bars.days[200]};
  const PriceTable t = repaired_daily_table(chart, window, false);
  ASSERT_EQ(t.dates.front(), format_day(bars.days[105]));
  ASSERT_EQ(t.repaired.size(), 2u);
  const marketdata::RepairedRun& unit = t.repaired[0];
  EXPECT_EQ(unit.from, format_day(bars.days[105]));
  EXPECT_EQ(unit.to, format_day(bars.days[113]));
  EXPECT_EQ(unit.kind, "unit");
  // The factor is what the served prices were multiplied by: 100 for a block at 1/100.
  EXPECT_EQ(unit.factor, 100.0);
  // Bars 105 to 113 make 9 rows; the first 5 of the 14 repaired bars lie before the window and are
  // not counted.
  EXPECT_EQ(unit.rows, 9);
  const marketdata::RepairedRun& close = t.repaired[1];
  EXPECT_EQ(close.from, format_day(bars.days[150]));
  EXPECT_EQ(close.to, close.from);
  EXPECT_EQ(close.kind, "close");
  // A missing close has nothing to multiply, so the factor reported is the ratio of adjusted close
  // to close, here compared with that of the bar before the hole.
  EXPECT_NEAR(close.factor, chart.adjclose[149] / chart.close[149], 1e-9);
  EXPECT_EQ(close.rows, 1);
  EXPECT_TRUE(t.suspect.empty());
  // A window after the block: nothing to report.
  const PriceTable later =
      repaired_daily_table(chart, DayWindow{.first = bars.days[160], .end = std::nullopt}, false);
  EXPECT_TRUE(later.repaired.empty());
}

TEST(PriceRepair, AnyValuesAnywhereNeverCrash) {
  const double specials[] = {kNaN, std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 0.0, -1.0, 1e-300, 1e300,
                             std::numeric_limits<double>::denorm_min()};
  // The fixed seed makes every run try the same inputs, so a failing round can be repeated.
  std::mt19937 random(12);
  Series s = recording(kMsft);
  s.evidence.currency = "GBp";
  s.evidence.instrument_type = "EQUITY";
  // Ratios of 0 and NaN sit next to a valid one, and a negative dividend and a quote of 0 follow:
  // the evidence may be as bad as the prices.
  s.evidence.splits = {{day("2021-03-01"), 0.0}, {day("2021-06-15"), kNaN}, {day("2021-09-01"), 10}};
  s.evidence.dividends.push_back({day("2021-10-01"), -5});
  s.evidence.market_price = 0;
  s.evidence.market_day = s.bars.days.back();
  for (int round = 0; round < 200; ++round) {
    // Each round starts again from the recording, so damage does not pile up from one round to the
    // next.
    DailyBars b = s.bars;
    for (int k = 0; k < 40; ++k) {
      const std::size_t i = random() % b.days.size();
      // The temporary vector is gone after this statement, but the pointer taken from it refers to
      // a series inside b and stays valid.
      auto* values = std::vector<std::vector<double>*>{&b.open, &b.high, &b.low, &b.close,
                                                       &b.adjclose, &b.volume}[random() % 6];
      (*values)[i] = random() % 3 == 0 ? (*values)[i] * 100 : specials[random() % 8];
    }
    // No result is checked: the round passes if the call returns without a crash or an exception.
    repair_bars(b, s.evidence);
  }
  // With no bars at all, the evidence still names splits, dividends and a quote for days that have
  // none.
  DailyBars empty;
  EXPECT_TRUE(repair_bars(empty, s.evidence).changes.empty());
}

}  // namespace
}  // namespace mds::repair
