// Split histories: the complete split history of one security, the ratio
// filter, the cleaning of symbol lists, and the "splits_bulk" method.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "marketdata/clock.h"
#include "marketdata/market_data.h"

namespace mds::prices {

// The wait between two attempts of the same fetch (split lookups and the
// history paths).
inline constexpr marketdata::Seconds kAttemptWait{0.75};
// The wait between the symbols of "splits_bulk".
inline constexpr marketdata::Seconds kSplitsBulkPacing{0.3};

// `value` when it is finite and above 0, else nullopt.
std::optional<double> _finite_positive(double value);

// The symbol list of params "tickers": absent, null or empty means none; each
// entry as text (a number as its JSON text: 7203 -> "7203"), entries blank
// after trimming white space dropped, the others upper-cased but not
// trimmed; order and duplicates kept. Throws Failure(FailureKind::BadParam) when
// "tickers" is neither empty nor a list, and for an entry that is neither text
// nor a number ("'tickers'[1] must be text, not null", counted from 0).
std::vector<std::string> _clean_tickers(const json::Value& params);

// The complete split history of `symbol`: a list of {"date", "ratio"} in the
// client's order, without ratios that are not finite, not above 0, or exactly
// 1; empty when Yahoo answered with no split events or does not know the
// symbol (FailureKind::NotFound). Two attempts, 0.75 s apart; a lookup that
// got no answer twice throws that failure, its kind and network cause kept,
// its text preceded by "split history of <symbol>: ". A refusal of the
// client's breaker (FailureKind::BreakerOpen, nothing sent) is thrown so at
// once.
json::Array _fetch_splits(marketdata::MarketData& client, const std::string& symbol);

// The result of the bulk methods: {"tickers": the cleaned list, "results":
// symbol -> result}.
json::Value _tickers_and_results(const std::vector<std::string>& tickers, json::Object results);

// Params: "tickers" (optional). Result: {"tickers": the cleaned list,
// "results": symbol -> split history}, fetched one after another with a
// 0.3 s wait between symbols.
json::Value splits_bulk(marketdata::MarketData& client, const json::Value& params);

}  // namespace mds::prices
