// The "search" method: the securities that a text names (a symbol, a company
// or fund name, a currency code, an identifier Yahoo knows).
#pragma once

#include <cstddef>
#include <cstdint>

#include "json/value.h"
#include "marketdata/market_data.h"

namespace mds::search {

// Params: "query" (required text; trimmed, it must hold 1 to kMaxQuery
// characters) and "limit" (optional whole number from 1 to kMaxLimit, default
// kDefaultLimit). Result: {"query": the query as given, "results": [{"symbol",
// "name", "type", "exchange"}]}, best match first, at most `limit`; absent
// values are null; nothing found is an empty list. A bad param fails with
// Failure(kBadParam) naming its key, before any request; client failures
// propagate unchanged.
json::Value search(marketdata::MarketData& client, const json::Value& params);

inline constexpr std::size_t kMaxQuery = 100;
inline constexpr std::int64_t kDefaultLimit = 10;
inline constexpr std::int64_t kMaxLimit = 25;

}  // namespace mds::search
