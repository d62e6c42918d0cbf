// The "profile" method: a security's name, type, sector, fund category and
// expense ratio, with its classification merged from the rules in
// classify.h.
#pragma once

#include "json/value.h"
#include "marketdata/market_data.h"

namespace mds::profiles {

// The fund category: the fund overview's "categoryName" when it is present
// and not empty (a failure to read the overview is ignored), else the
// information's "category"; null when neither has one.
json::Value _fund_category(marketdata::SecurityHandle& handle, const json::Object& info);

// Params: "ticker" (required, echoed unchanged). Result keys in order:
// "ticker", "name", "category", "quoteType", "sector", "expenseRatio",
// "assetClass", "region", "size", "style"; missing values are null.
// Precedence: the category rule, then the breakdown's asset class over it,
// then the stock rule when neither gave an asset class and the quote type is
// EQUITY (in any case). Fails with the client's message when the handle or
// the security information cannot be read.
json::Value profile(marketdata::MarketData& client, const json::Value& params);

}  // namespace mds::profiles
