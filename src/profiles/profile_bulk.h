// The "profile_bulk" method: profiles of many securities looked up on a pool
// of worker threads, with back-off and retry while Yahoo throttles.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string_view>

#include "json/value.h"
#include "marketdata/clock.h"
#include "marketdata/market_data.h"

namespace mds::profiles {

// Most worker threads one request may use.
inline constexpr std::int64_t kMaxWorkers = 20;

// Whether a failure means throttling by Yahoo. The first form is the rule
// for a failure known only by a kind name and a message: its kind name
// contains "ratelimit", or its message contains "too many requests", "rate
// limit" or "429", all in any case. The second form applies that rule to an
// exception that is not an mds::Failure; an mds::Failure is throttling when
// its kind is RateLimit (the client has read Yahoo's own words already, and
// its messages hold symbols such as 4290.T), and never when the client's
// breaker refused it unsent (BreakerOpen): retrying that only waits.
bool _is_rate_limit(std::string_view kind, std::string_view message);
bool _is_rate_limit(const std::exception& failure);

// One symbol's profile with retries: at most max_retries + 1 attempts (one
// when max_retries is 0 or negative), waiting through client.clock() between
// throttled attempts. Never throws; returns {"ticker", "ok": true, "result"}
// or {"ticker", "ok": false, "error": the last failure's message}.
json::Value fetch_one(marketdata::MarketData& client, const json::Value& symbol,
                      std::int64_t max_retries);

// Params: "tickers" (required list, used unchanged), "concurrency" (default
// 1, at most kMaxWorkers used) and "max_retries" (default 4), both whole
// numbers: a number is cut toward zero, text must spell a whole number.
// Returns one entry per ticker in request order. Fails for a missing or
// non-list "tickers", a count without a whole-number form (null included) and
// a "concurrency" below 1; a failing symbol only fails its entry.
json::Value profile_bulk(marketdata::MarketData& client, const json::Value& params);

}  // namespace mds::profiles
