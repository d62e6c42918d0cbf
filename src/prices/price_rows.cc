#include "prices/price_rows.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "base/text.h"

namespace mds::prices {

using marketdata::Column;
using marketdata::PriceTable;
using marketdata::kMissing;

namespace {

// Label part `level` of a column, upper-cased; empty when the label is shorter.
std::string label_part(const Column& column, std::size_t level) {
  return level < column.label.size() ? ascii_upper(column.label[level]) : std::string();
}

Column without_level(const Column& column, std::size_t level) {
  Column out = column;
  if (level < out.label.size()) out.label.erase(out.label.begin() + level);
  return out;
}

bool usable(double price) { return std::isfinite(price) && price > 0; }

}  // namespace

PriceTable _single_ticker_columns(PriceTable table, std::string_view symbol) {
  if (table.empty() || table.levels() == 1) return table;
  const std::string wanted = ascii_upper(symbol);
  // The symbol may sit at either level; level 0 is tried first.
  for (std::size_t level : {std::size_t{0}, std::size_t{1}}) {
    const bool held = std::any_of(table.columns.begin(), table.columns.end(),
                                  [&](const Column& c) { return label_part(c, level) == wanted; });
    if (!held) continue;
    PriceTable out{.dates = std::move(table.dates), .columns = {},
                   .repaired = std::move(table.repaired), .suspect = std::move(table.suspect)};
    for (const Column& c : table.columns) {
      if (label_part(c, level) == wanted) out.columns.push_back(without_level(c, level));
    }
    return out;
  }
  PriceTable out{.dates = std::move(table.dates), .columns = {},
                 .repaired = std::move(table.repaired), .suspect = std::move(table.suspect)};
  for (const Column& c : table.columns) out.columns.push_back(without_level(c, 1));
  return out;
}

std::optional<Series> _ticker_series(const PriceTable& table, std::string_view field,
                                     std::string_view symbol) {
  if (table.empty()) return std::nullopt;
  const std::string wanted_field = ascii_upper(field);
  const std::string wanted_symbol = ascii_upper(symbol);
  const bool one_level = table.levels() == 1;
  for (const Column& c : table.columns) {
    bool match = false;
    if (one_level) {
      match = label_part(c, 0) == wanted_field;
    } else if (c.label.size() >= 2) {
      const std::string first = label_part(c, 0);
      const std::string second = label_part(c, 1);
      match = (first == wanted_field && second == wanted_symbol) ||
              (first == wanted_symbol && second == wanted_field);
    }
    if (match) return Series{.dates = table.dates, .values = c.values};
  }
  return std::nullopt;
}

RowsResult _rows_from_frames(std::string_view symbol, const PriceTable& table,
                             std::optional<std::string_view> from_date) {
  const std::optional<Series> raw = _ticker_series(table, "Close", symbol);
  std::optional<Series> adj = _ticker_series(table, "Adj Close", symbol);
  if (!adj) adj = raw;
  RowsResult result;
  if (!adj) return result;

  const bool bounded = from_date && !from_date->empty();
  // Both series come from one table, so aligning the close to the adjusted
  // close by date means taking the same row; a row beyond a short column
  // counts as missing. The client only produces doubles, so a value without
  // a numeric form cannot occur: NaN is the only non-number.
  const std::size_t n = std::min(adj->dates.size(), adj->values.size());
  json::Records::Texts dates;
  json::Records::Numbers closes, adjusted_closes;
  dates.reserve(n, n * 10);  // YYYY-MM-DD
  closes.reserve(n);
  adjusted_closes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double adjusted = adj->values[i];
    if (std::isnan(adjusted)) continue;  // a missing adjusted close is no day at all
    const std::string& date = adj->dates[i];
    if (bounded && date < *from_date) continue;
    if (!usable(adjusted)) {
      ++result.skipped;
      continue;
    }
    const double raw_close = !raw ? adjusted : i < raw->values.size() ? raw->values[i] : kMissing;
    const double close = usable(raw_close) ? raw_close : adjusted;
    const double tolerance = std::max(1e-8, std::abs(close) * 1e-10);
    if (std::abs(adjusted - close) > tolerance) result.has_adjusted = true;
    dates.push_back(date);
    closes.push_back(close);
    adjusted_closes.push_back(adjusted);
  }
  // Moved in one by one: an initializer list would copy the columns.
  std::vector<json::Records::Column> columns;
  columns.reserve(3);
  columns.emplace_back(std::move(dates));
  columns.emplace_back(std::move(closes));
  columns.emplace_back(std::move(adjusted_closes));
  result.rows = json::Records({"date", "close", "adjClose"}, std::move(columns));
  return result;
}

}  // namespace mds::prices
