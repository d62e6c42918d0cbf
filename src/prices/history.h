// The price-history methods: "history" (one security, with retries, fallback
// paths and its split history) and "history_bulk" (many securities from one
// download, each with its own first day).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "marketdata/market_data.h"

namespace mds::prices {

using OptionalDate = std::optional<std::string>;  // YYYY-MM-DD or absent

// One-symbol download of daily bars from `start` to `end`, reduced to the
// symbol's one-level columns. Made once more without the label-shape option
// when the client refuses that option (FailureKind::Unsupported).
// `repair` asks the client to repair bad prices (and report them in the
// table).
marketdata::PriceTable _download_history(marketdata::MarketData& client, const std::string& symbol,
                                         const OptionalDate& start, const OptionalDate& end,
                                         bool adjust, bool repair = true);

// One download of all `symbols`, with (field, symbol) labels; the table
// comes back unreduced.
marketdata::PriceTable _download_history_many(marketdata::MarketData& client,
                                              const std::vector<std::string>& symbols,
                                              const OptionalDate& start, const OptionalDate& end,
                                              bool adjust);

// The daily history of an open security handle.
marketdata::PriceTable _ticker_history(marketdata::SecurityHandle& handle,
                                       const OptionalDate& start, const OptionalDate& end,
                                       bool adjust, bool repair = true);

// A table with rows and the name of the path that gave it ("download" or
// "ticker"); no source and an empty table when every attempt came back empty.
struct FetchedHistory {
  std::optional<std::string> source;
  marketdata::PriceTable table;
};

// Tries the paths "download" and "ticker" in that order, each at most twice
// with a 0.75 s wait after its first empty answer. Client failures are not
// caught.
FetchedHistory _fetch_history(marketdata::MarketData& client, const std::string& symbol,
                              const OptionalDate& start, const OptionalDate& end, bool adjust,
                              bool repair = true);

// Params: "ticker" (required, echoed unchanged), "from", "to", "repair" (true
// or false, default true; any other value fails naming it). Result keys in
// order: "ticker", "rows", "skipped", "splits", "source", "hasAdjustedClose",
// then "repaired" ({"from", "to", "kind", "factor", "rows"} per run of rows
// the client's repair changed) and "suspect" ({"date", "kind"} per day it
// left alone), each only when not empty.
json::Value history(marketdata::MarketData& client, const json::Value& params);

// Params: "tickers" (cleaned as for "splits_bulk"), "from", "to",
// "fromByTicker" (cleaned symbol -> first day). Result: {"tickers": the
// cleaned list, "results": symbol -> history result with source
// "download_bulk" and no splits}. One download for all symbols; an empty
// list makes no client call.
json::Value history_bulk(marketdata::MarketData& client, const json::Value& params);

}  // namespace mds::prices
