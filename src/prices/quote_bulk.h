// The "quote_bulk" method: the quotes of many securities in one request,
// looked up side by side through the client, each entry as "quote" answers.
#pragma once

#include "json/value.h"
#include "marketdata/market_data.h"

namespace mds::prices {

// Params as bulk::bulk_params() reads them, "concurrency" defaulting to
// 8. The distinct symbols are first asked for together
// (MarketData::quick_quotes(), at most "concurrency" requests at once); the
// ones that answers none for are looked up one by one, at most
// "concurrency" at once, on one QuoteBatch of the client (no thread of
// their own). Returns one entry per ticker in request order:
// {"ticker", "ok": true, "result": what quote answers for it} or {"ticker",
// "ok": false, "error": the text quote fails with}. A throttled lookup is
// tried again once its back-off (bulk::Retries) has passed, while the
// other symbols go on; any other failure, a refusal of the client's breaker
// included, is final. An empty list asks for nothing.
json::Value quote_bulk(marketdata::MarketData& client, const json::Value& params);

}  // namespace mds::prices
