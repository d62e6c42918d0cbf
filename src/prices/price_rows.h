// Reading the client's daily price tables into the daily rows sent to the
// host: one symbol's columns, one field's series, and the rows themselves.
// All functions are pure: they read their inputs and build new values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"
#include "marketdata/price_table.h"

namespace mds::prices {

// One column of a price table with the table's dates. It refers to the
// table's own vectors, so it is valid only while that table lives unchanged.
struct Series {
  std::span<const std::string> dates;
  std::span<const double> values;  // NaN = missing
};

// The daily rows of one symbol, how many in-window days had an unusable
// adjusted close, and whether the adjusted close differs from the close on
// any row.
struct RowsResult {
  json::Records rows;  // keys "date", "close", "adjClose"; in table order
  std::int64_t skipped = 0;
  bool has_adjusted = false;
};

// Reduces a table to `symbol`'s columns with one-level (field) labels. A
// table that is empty or already has one-level labels comes back unchanged.
// With two-level labels, the level holding the symbol (level 0 first, case
// ignored) selects the columns and is dropped; when neither level holds it,
// level 1 is dropped from every column.
// A table that comes back unchanged is moved, not copied.
marketdata::PriceTable _single_ticker_columns(marketdata::PriceTable table,
                                              std::string_view symbol);

// The first column whose label names `field` (and, with two-level labels,
// `symbol` at the other level), case ignored; nullopt when there is none or
// the table is empty.
std::optional<Series> _ticker_series(const marketdata::PriceTable& table, std::string_view field,
                                     std::string_view symbol);
// A series must not outlive its table.
std::optional<Series> _ticker_series(const marketdata::PriceTable&& table, std::string_view field,
                                     std::string_view symbol) = delete;

// Builds the daily rows of `symbol` from its "Close" and "Adj Close" columns.
// Days whose adjusted close is missing are dropped silently; days before
// `from_date` (YYYY-MM-DD, compared as text; absent or empty = no bound) give
// no row and are not counted. An in-window day whose adjusted close is not a
// finite positive number gives no row and counts as skipped. A row's "close"
// falls back to its "adjClose" when the close is not finite and positive.
RowsResult _rows_from_frames(std::string_view symbol, const marketdata::PriceTable& table,
                             std::optional<std::string_view> from_date);

}  // namespace mds::prices
