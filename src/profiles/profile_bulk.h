// The "profile_bulk" method: profiles of many securities looked up on a pool
// of worker threads, with back-off and retry while Yahoo throttles.
#pragma once

#include <cstdint>

#include "bulk/bulk.h"
#include "json/value.h"
#include "marketdata/market_data.h"

namespace mds::profiles {

// One symbol's profile with retries: at most max_retries + 1 attempts (one
// when max_retries is 0 or negative), waiting through client.clock() between
// throttled attempts (bulk::Retries). Never throws; returns {"ticker",
// "ok": true, "result"} or {"ticker", "ok": false, "error": the last
// failure's message}.
json::Value fetch_one(marketdata::MarketData& client, const json::Value& symbol,
                      std::int64_t max_retries);

// Params as bulk::bulk_params() reads them, "concurrency" defaulting to
// 1: that many worker threads (at most bulk::kMaxConcurrency, and no
// more than there are tickers). Returns one entry per ticker in request
// order; a failing symbol only fails its entry.
json::Value profile_bulk(marketdata::MarketData& client, const json::Value& params);

}  // namespace mds::profiles
