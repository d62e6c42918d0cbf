// Price tables of every label shape turned into one symbol's columns, series
// and daily rows.
#include "prices/price_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"

namespace mds::prices {
namespace {

using marketdata::Column;
using marketdata::PriceTable;

// Marks a missing value. A NaN adjusted close drops the day silently, whereas zero, negative and
// infinite ones are counted as skipped.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Used with both signs, since a plain "greater than zero" test would let positive infinity through
// as a price.
constexpr double kInf = std::numeric_limits<double>::infinity();

// An expected row in short form; the cases fill it in the order date, close, adjusted close.
struct Day {
  std::string date;
  double close;
  double adj;
};

// Builds the JSON form the code under test produces, so the cases can list plain numbers and still
// be compared with real rows.
json::Array rows_of(const std::vector<Day>& days) {
  json::Array rows;
  for (const Day& d : days) {
    rows.emplace_back(json::Object{{"date", d.date}, {"close", d.close}, {"adjClose", d.adj}});
  }
  return rows;
}

// Used for failure messages, where the rows actually produced are easier to read as JSON text.
std::string text_of(const json::Records& rows) { return json::to_string(json::Value(rows)); }

// A table as text, for messages and for comparisons in which NaN equals NaN.
std::string describe(const PriceTable& table) {
  // A one-day table with one close gives "2024-01-02 |Close/ 1". Dates come first, then the
  // columns in table order, so a changed order shows up as a difference.
  std::string out;
  for (const std::string& d : table.dates) out += d + " ";
  for (const Column& c : table.columns) {
    out += "|";
    // The slash after each part keeps the number of levels visible: "Close/" and "Close/AAPL/" are
    // different labels.
    for (const std::string& part : c.label) out += part + "/";
    for (double v : c.values) {
      std::ostringstream text;
      // 17 significant digits are enough to tell any two different doubles apart, so equal text
      // means equal values. NaN prints as a word, which is what lets two NaNs match.
      text << std::setprecision(17) << v;
      out += ' ';
      out += text.str();
    }
  }
  return out;
}

// The adjusted close decides whether a day lives: missing drops it, unusable skips it. The close
// is secondary and is replaced by the adjusted close when it cannot be used. If one of the two
// columns is absent, the other serves for both.
TEST(RowsFromFrames, BuildsRowsSkipsAndAdjustedFlag) {
  struct Case {
    std::string_view name;
    PriceTable table;
    // Both nullopt and an empty string mean no lower bound. A day equal to the bound is kept, as
    // 2024-03-01 is in the case that starts there.
    std::optional<std::string_view> from_date;
    std::vector<Day> rows;
    // Counts days with an unusable adjusted close, not missing ones: NaN, 0, -1, infinity,
    // -infinity and 15 give one row and 4 skipped. Days before from_date are left out of the
    // count, so an adjusted close of 0 on 2024-02-28 adds nothing.
    std::int64_t skipped = 0;
    // True when a kept day's two closes differ by more than a tolerance that grows with the price.
    // The cases agree with the larger of 1e-8 and 1e-10 of the price: at 100 that is 1e-8, so 5e-9
    // passes and 2e-8 does not; at 1,000,000 it is 1e-4, between 9e-5 and 2e-4. A difference equal
    // to the tolerance does not count.
    bool has_adjusted = false;
  };
  const std::vector<std::string> three_days = {"2024-01-02", "2024-01-03", "2024-01-04"};
  // Cases that leave out skipped and has_adjusted expect 0 and false. With Close alone holding 10,
  // NaN and 0, the first day gives a row, the second is dropped as missing and the third is
  // skipped, and the flag stays false because a close is compared with itself.
  const Case cases[] = {
      {.name = "absent table", .table = {}, .from_date = std::nullopt, .rows = {}},
      {.name = "dates without columns",
       .table = {.dates = three_days, .columns = {}},
       .from_date = std::nullopt,
       .rows = {}},
      {.name = "columns without rows",
       .table = {.dates = {}, .columns = {{.label = {"Close"}, .values = {}}}},
       .from_date = std::nullopt,
       .rows = {}},
      {.name = "no price field",
       .table = {.dates = three_days,
                 .columns = {{.label = {"Open"}, .values = {1, 2, 3}},
                             {.label = {"Volume"}, .values = {10, 20, 30}}}},
       .from_date = std::nullopt,
       .rows = {}},
      {.name = "every adjusted close missing",
       .table = {.dates = three_days,
                 .columns = {{.label = {"Close"}, .values = {1, 2, 3}},
                             {.label = {"Adj Close"}, .values = {kNaN, kNaN, kNaN}}}},
       .from_date = std::nullopt,
       .rows = {}},
      {.name = "only Close stands in for the adjusted close",
       .table = {.dates = three_days, .columns = {{.label = {"Close"}, .values = {10, kNaN, 0}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-02", 10, 10}},
       .skipped = 1},
      {.name = "only Adj Close stands in for the close",
       .table = {.dates = three_days,
                 .columns = {{.label = {"Adj Close"}, .values = {9.5, 9.75, 10}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-02", 9.5, 9.5}, {"2024-01-03", 9.75, 9.75}, {"2024-01-04", 10, 10}}},
      {.name = "missing adjusted close is dropped, unusable ones are skipped",
       .table = {.dates = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08",
                           "2024-01-09"},
                 .columns = {{.label = {"Close"}, .values = {10, 11, 12, 13, 14, 15}},
                             {.label = {"Adj Close"}, .values = {kNaN, 0, -1, kInf, -kInf, 15}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-09", 15, 15}},
       .skipped = 4},
      {.name = "unusable close falls back to the adjusted close",
       .table = {.dates = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05"},
                 .columns = {{.label = {"Close"}, .values = {kNaN, 0, -3, kInf}},
                             {.label = {"Adj Close"}, .values = {5, 6, 7, 8}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-02", 5, 5},
                {"2024-01-03", 6, 6},
                {"2024-01-04", 7, 7},
                {"2024-01-05", 8, 8}}},
      {.name = "days before from_date give nothing and are never skipped",
       .table = {.dates = {"2024-02-28", "2024-02-29", "2024-03-01", "2024-03-04", "2024-03-05"},
                 .columns = {{.label = {"Close"}, .values = {1, 2, 3, 4, 5}},
                             {.label = {"Adj Close"}, .values = {0, 1.5, 2.5, -1, 4.5}}}},
       .from_date = "2024-03-01",
       .rows = {{"2024-03-01", 3, 2.5}, {"2024-03-05", 5, 4.5}},
       .skipped = 1,
       .has_adjusted = true},
      {.name = "empty from_date keeps every day",
       .table = {.dates = {"2024-02-28", "2024-03-01"},
                 .columns = {{.label = {"Close"}, .values = {1, 2}}}},
       .from_date = "",
       .rows = {{"2024-02-28", 1, 1}, {"2024-03-01", 2, 2}}},
      {.name = "rows keep the table's order and repeated days",
       .table = {.dates = {"2024-01-04", "2024-01-02", "2024-01-02"},
                 .columns = {{.label = {"Close"}, .values = {3, 1, 2}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-04", 3, 3}, {"2024-01-02", 1, 1}, {"2024-01-02", 2, 2}}},
      {.name = "field labels in any case",
       .table = {.dates = {"2024-01-02"},
                 .columns = {{.label = {"ADJ CLOSE"}, .values = {4}},
                             {.label = {"close"}, .values = {5}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-02", 5, 4}},
       .has_adjusted = true},
      {.name = "two levels, field then symbol, symbol in another case",
       .table = {.dates = {"2024-01-02"},
                 .columns = {{.label = {"Close", "MSFT"}, .values = {400}},
                             {.label = {"Adj Close", "MSFT"}, .values = {399}},
                             {.label = {"Close", "aapl"}, .values = {190}},
                             {.label = {"Adj Close", "aapl"}, .values = {189}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-02", 190, 189}},
       .has_adjusted = true},
      {.name = "two levels, symbol then field",
       .table = {.dates = {"2024-01-02"},
                 .columns = {{.label = {"MSFT", "Close"}, .values = {400}},
                             {.label = {"Aapl", "Adj Close"}, .values = {189}},
                             {.label = {"Aapl", "Close"}, .values = {190}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-02", 190, 189}},
       .has_adjusted = true},
      {.name = "two levels without the symbol",
       .table = {.dates = {"2024-01-02"},
                 .columns = {{.label = {"Close", "MSFT"}, .values = {400}}}},
       .from_date = std::nullopt,
       .rows = {}},
      {.name = "at 100 a difference of 5e-9 is within tolerance",
       .table = {.dates = {"2024-01-02"},
                 .columns = {{.label = {"Close"}, .values = {100}},
                             {.label = {"Adj Close"}, .values = {100.000000005}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-02", 100, 100.000000005}}},
      {.name = "at 100 a difference of 2e-8 is beyond tolerance",
       .table = {.dates = {"2024-01-02"},
                 .columns = {{.label = {"Close"}, .values = {100}},
                             {.label = {"Adj Close"}, .values = {100.00000002}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-02", 100, 100.00000002}},
       .has_adjusted = true},
      {.name = "at 1,000,000 a difference of 9e-5 is within tolerance",
       .table = {.dates = {"2024-01-02"},
                 .columns = {{.label = {"Close"}, .values = {1000000}},
                             {.label = {"Adj Close"}, .values = {1000000.00009}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-02", 1000000, 1000000.00009}}},
      {.name = "at 1,000,000 a difference of 2e-4 is beyond tolerance",
       .table = {.dates = {"2024-01-02"},
                 .columns = {{.label = {"Close"}, .values = {1000000}},
                             {.label = {"Adj Close"}, .values = {1000000.0002}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-02", 1000000, 1000000.0002}},
       .has_adjusted = true},
      // 2e-8 - 1e-8 is exactly 1e-8 in binary floating point.
      {.name = "a difference equal to the tolerance is not an adjustment",
       .table = {.dates = {"2024-01-02"},
                 .columns = {{.label = {"Close"}, .values = {1e-8}},
                             {.label = {"Adj Close"}, .values = {2e-8}}}},
       .from_date = std::nullopt,
       .rows = {{"2024-01-02", 1e-8, 2e-8}}},
      {.name = "only kept days and the fallen-back close count for the flag",
       .table = {.dates = {"2024-02-29", "2024-03-01", "2024-03-04"},
                 .columns = {{.label = {"Close"}, .values = {10, 20, 0}},
                             {.label = {"Adj Close"}, .values = {9, -1, 30}}}},
       .from_date = "2024-03-01",
       .rows = {{"2024-03-04", 30, 30}},
       .skipped = 1},
  };
  for (const Case& c : cases) {
    // The symbol is the same for all cases. Two-level labels must hold it in some case, such as
    // "aapl" or "Aapl"; one-level labels name no symbol, so their columns are taken as they are.
    const RowsResult result = _rows_from_frames("AAPL", c.table, c.from_date);
    const json::Array expected = rows_of(c.rows);
    // Arrays are compared in order, so days must come out as the table has them: nothing is sorted
    // and a repeated day gives two rows.
    EXPECT_EQ(result.rows.to_array(), expected) << c.name << ": got " << text_of(result.rows);
    EXPECT_EQ(result.skipped, c.skipped) << c.name;
    // The last case shows what the flag ignores. On 2024-02-29 the closes are 10 and 9, but the
    // day is before the bound; 2024-03-01 is skipped; on 2024-03-04 the close 0 is replaced by 30
    // and then equals the adjusted close. The result is false.
    EXPECT_EQ(result.has_adjusted, c.has_adjusted) << c.name;
  }
}

// Providers of a table may put the field or the symbol first. The same prices must give the same
// rows both ways.
TEST(RowsFromFrames, GivesTheSameRowsForEitherLabelOrder) {
  const PriceTable field_first = {
      .dates = {"2024-01-02", "2024-01-03"},
      .columns = {{.label = {"Close", "VTI"}, .values = {250, 251}},
                  {.label = {"Adj Close", "VTI"}, .values = {248, kNaN}}}};
  // The same numbers with the two label parts swapped and written in lower case, so order and case
  // are tested together.
  const PriceTable symbol_first = {
      .dates = field_first.dates,
      .columns = {{.label = {"vti", "close"}, .values = {250, 251}},
                  {.label = {"vti", "adj close"}, .values = {248, kNaN}}}};
  // The symbol is passed in the opposite case to the labels in both calls, which makes an exact
  // match impossible.
  const RowsResult a = _rows_from_frames("vti", field_first, std::nullopt);
  const RowsResult b = _rows_from_frames("VTI", symbol_first, std::nullopt);
  // One row remains of two days, because the second adjusted close is NaN.
  EXPECT_EQ(a.rows.to_array(), rows_of({{"2024-01-02", 250, 248}})) << text_of(a.rows);
  // The first result has just been checked against literal values, so comparing the second with it
  // is enough.
  EXPECT_EQ(b.rows, a.rows) << text_of(b.rows);
}

// Columns of the wanted symbol are kept and their labels cut down to the field. The level holding
// the symbol is found by looking at level 0 first and then level 1, ignoring case.
TEST(SingleTickerColumns, ReducesLabelsToOneLevel) {
  struct Case {
    std::string_view name;
    PriceTable table;
    std::string_view symbol;
    // Written out in full, because labels, column order and values all matter, and so does a table
    // that must come back unchanged.
    PriceTable expected;
  };
  const std::vector<std::string> day = {"2024-01-02"};
  // With SPY at level 0 in one column and at level 1 in another, only the first column survives.
  // When neither level holds the symbol, no column is removed and level 0 becomes the label, so
  // two "Close" columns can result; _rows_from_frames, in contrast, gives no rows for a table
  // without the symbol. A two-level table without days keeps both levels.
  const Case cases[] = {
      {.name = "one level stays as it is",
       .table = {.dates = day, .columns = {{.label = {"Close"}, .values = {1}}}},
       .symbol = "AAPL",
       .expected = {.dates = day, .columns = {{.label = {"Close"}, .values = {1}}}}},
      {.name = "empty two-level table stays as it is",
       .table = {.dates = {}, .columns = {{.label = {"Close", "AAPL"}, .values = {}}}},
       .symbol = "AAPL",
       .expected = {.dates = {}, .columns = {{.label = {"Close", "AAPL"}, .values = {}}}}},
      {.name = "symbol at level 0, any case",
       .table = {.dates = day,
                 .columns = {{.label = {"aapl", "Close"}, .values = {1}},
                             {.label = {"MSFT", "Close"}, .values = {2}},
                             {.label = {"Aapl", "Adj Close"}, .values = {3}}}},
       .symbol = "AaPl",
       .expected = {.dates = day,
                    .columns = {{.label = {"Close"}, .values = {1}},
                                {.label = {"Adj Close"}, .values = {3}}}}},
      {.name = "symbol at level 1",
       .table = {.dates = day,
                 .columns = {{.label = {"Close", "MSFT"}, .values = {2}},
                             {.label = {"Close", "AAPL"}, .values = {1}},
                             {.label = {"Volume", "aapl"}, .values = {9}}}},
       .symbol = "aapl",
       .expected = {.dates = day,
                    .columns = {{.label = {"Close"}, .values = {1}},
                                {.label = {"Volume"}, .values = {9}}}}},
      {.name = "level 0 is preferred when both levels hold the symbol",
       .table = {.dates = day,
                 .columns = {{.label = {"SPY", "Close"}, .values = {1}},
                             {.label = {"Close", "SPY"}, .values = {2}}}},
       .symbol = "spy",
       .expected = {.dates = day, .columns = {{.label = {"Close"}, .values = {1}}}}},
      {.name = "symbol at neither level keeps level 0, duplicates included",
       .table = {.dates = day,
                 .columns = {{.label = {"Close", "MSFT"}, .values = {2}},
                             {.label = {"Close", "AAPL"}, .values = {1}},
                             {.label = {"Adj Close", "AAPL"}, .values = {kNaN}}}},
       .symbol = "VTI",
       .expected = {.dates = day,
                    .columns = {{.label = {"Close"}, .values = {2}},
                                {.label = {"Close"}, .values = {1}},
                                {.label = {"Adj Close"}, .values = {kNaN}}}}},
  };
  for (const Case& c : cases) {
    // Called with a const table, which has to stay intact because it is used again below.
    const PriceTable got = _single_ticker_columns(c.table, c.symbol);
    // Compared as text because one expected value is NaN, which would never be equal to itself as
    // a number.
    EXPECT_EQ(describe(got), describe(c.expected)) << c.name;
    // A separate copy is needed, as moving from a const table would merely copy it and the call
    // with a temporary would not be tested.
    PriceTable own = c.table;
    // Handing over a table that may be consumed must give the same result as passing one that is
    // kept. The moved-from copy is not read afterwards.
    const PriceTable moved = _single_ticker_columns(std::move(own), c.symbol);
    EXPECT_EQ(describe(moved), describe(c.expected)) << c.name << " (moved)";
  }
}

// The lookup picks one column by field and symbol, ignoring case, and takes the first match in
// table order.
TEST(TickerSeries, FindsTheFirstMatchingColumn) {
  struct Case {
    std::string_view name;
    PriceTable table;
    std::string_view field;
    // nullopt expects that no column is found, which is not the same as a column that holds no
    // values.
    std::optional<std::vector<double>> values;
  };
  const std::vector<std::string> days = {"2024-01-02", "2024-01-03"};
  // In the two-level case the MSFT column has the right field but the wrong symbol and is passed
  // over. Both later columns match, one with the symbol first and one with the field first, and
  // the earlier one gives 1, 2. A table that has the field for another symbol only gives nothing.
  const Case cases[] = {
      {.name = "empty table", .table = {}, .field = "Close", .values = std::nullopt},
      {.name = "one level, first of two equal labels",
       .table = {.dates = days,
                 .columns = {{.label = {"Open"}, .values = {7, 8}},
                             {.label = {"CLOSE"}, .values = {1, 2}},
                             {.label = {"Close"}, .values = {3, 4}}}},
       .field = "close",
       .values = std::vector<double>{1, 2}},
      {.name = "one level, field absent",
       .table = {.dates = days, .columns = {{.label = {"Open"}, .values = {7, 8}}}},
       .field = "Close",
       .values = std::nullopt},
      {.name = "two levels, either order, first match wins",
       .table = {.dates = days,
                 .columns = {{.label = {"Close", "MSFT"}, .values = {9, 9}},
                             {.label = {"qqq", "close"}, .values = {1, 2}},
                             {.label = {"Close", "QQQ"}, .values = {3, 4}}}},
       .field = "Close",
       .values = std::vector<double>{1, 2}},
      {.name = "two levels, field of another symbol only",
       .table = {.dates = days, .columns = {{.label = {"Close", "MSFT"}, .values = {9, 9}}}},
       .field = "Close",
       .values = std::nullopt},
  };
  for (const Case& c : cases) {
    // The one-level tables never mention QQQ, yet their fields are found: the symbol plays a part
    // only when labels have a second level.
    const std::optional<Series> series = _ticker_series(c.table, c.field, "QQQ");
    // Stops the test on a mismatch, so that past the next line both optionals are known to hold a
    // value and can be read.
    ASSERT_EQ(series.has_value(), c.values.has_value()) << c.name;
    if (!series) continue;
    // The values are copied into a vector, giving the comparison two operands of the same type and
    // a readable message on failure.
    EXPECT_EQ(std::vector<double>(series->values.begin(), series->values.end()), *c.values)
        << c.name;
    // The series carries the days of the whole table, one for each value, whichever column was
    // chosen.
    EXPECT_EQ(std::vector<std::string>(series->dates.begin(), series->dates.end()), days) << c.name;
  }
}

}  // namespace
}  // namespace mds::prices
