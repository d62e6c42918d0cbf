// Dividend histories: the complete dividend and capital-gain history of many
// securities, and the "dividends_bulk" method.
#pragma once

#include "json/value.h"
#include "marketdata/market_data.h"

namespace mds::prices {

// The result of one symbol: {"currency": as Yahoo writes it, or null,
// "dividends": [{"date", "amount"}], "capitalGains": [{"date", "amount"}]},
// each list in date order without amounts that are not finite or not above 0.
json::Value _distributions_result(const marketdata::Distributions& distributions);

// Params: "tickers" (optional, cleaned as splits_bulk cleans it) and
// "concurrency" (default 8, at most 20 used; read as quote_bulk reads it).
// Result: {"tickers": the cleaned list, "results": symbol -> its
// _distributions_result()}. Each distinct symbol is looked up once, at most
// `concurrency` at once on one DistributionsBatch of the client (no thread of
// their own); a symbol Yahoo does not know has empty lists. A throttled
// lookup is tried again after its back-off (bulk::Retries, at most 4
// times) and any other lookup that got no answer once more after 0.75 s,
// while the other symbols go on. A lookup that still got no answer, or that
// the client's breaker refused (at once), fails the request: its failure,
// kind kept, its text preceded by "dividend history of <symbol>: ".
json::Value dividends_bulk(marketdata::MarketData& client, const json::Value& params);

}  // namespace mds::prices
