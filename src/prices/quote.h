// The "quote" method: last price, currency and previous close of one security.
#pragma once

#include <string>

#include "json/value.h"
#include "marketdata/market_data.h"

namespace mds::prices {

// Params: "ticker" (required, echoed unchanged). Result keys in order:
// "ticker", "price", "currency", "previousClose"; absent values are null.
// Client failures propagate unchanged.
json::Value quote(marketdata::MarketData& client, const json::Value& params);

// The result of quote for `ticker` whose quick quote is `q`.
json::Value quote_result(const std::string& ticker, const marketdata::QuickQuote& q);

}  // namespace mds::prices
