// What the methods that look up many symbols in one request share: their
// params, the shape of their per-symbol entries, and the retries of a symbol
// that Yahoo throttles.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "marketdata/clock.h"
#include "marketdata/market_data.h"

namespace mds::bulk {

using marketdata::BackOff;
using marketdata::Clock;
using marketdata::Seconds;

// Most lookups of one request in progress at once.
inline constexpr std::int64_t kMaxConcurrency = 20;

struct BulkParams {
  const json::Array* tickers = nullptr;  // points into the request's params
  std::int64_t concurrency = 1;          // lookups at once: 1 to kMaxConcurrency
  std::int64_t max_retries = 0;          // retries of a throttled symbol; 0 or less: none
};

// Params: "tickers" (required list, used unchanged), "concurrency" (default
// `default_concurrency`, at most kMaxConcurrency used) and "max_retries"
// (default 4), both read by params::optional_count. Throws Failure for a
// missing ("'tickers'") or non-list "tickers" ("'tickers' must be a list, not
// ..."), a count without a whole-number form and a "concurrency" below 1
// ("'concurrency' must be at least 1, not 0").
BulkParams bulk_params(const json::Value& params, std::int64_t default_concurrency);

// Param "concurrency" as bulk_params() reads it: default `fallback`, at most
// kMaxConcurrency; throws as bulk_params() does for it.
std::int64_t concurrency_param(const json::Value& params, std::int64_t fallback);

// For each of `tickers`, the index of the first text ticker equal to it, its
// own index for the first of each symbol and for a ticker that is not text:
// a bulk request looks each symbol up once and gives its repeats the same
// entry.
std::vector<std::size_t> first_occurrences(const json::Array& tickers);

// Gives every repeated ticker the entry of its first occurrence.
void copy_repeated_entries(json::Array& entries, const std::vector<std::size_t>& first);

// {"ticker", "ok": true, "result"} and {"ticker", "ok": false, "error"}.
json::Value ok_entry(const json::Value& ticker, json::Value result);
json::Value failed_entry(const json::Value& ticker, const std::string& error);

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

// The attempts of one symbol: a throttled attempt is followed by another
// after the back-off (1 s doubling up to 16 s, plus jitter), at most
// `max_retries` times. Not safe for concurrent use: one per symbol.
class Retries {
 public:
  explicit Retries(std::int64_t max_retries) : left_(max_retries) {}

  // The wait before the next attempt after `failure`, drawn through `clock`;
  // nullopt when `failure` is final: not throttling, or no retry is left.
  std::optional<Seconds> after(const std::exception& failure, Clock& clock);

 private:
  std::int64_t left_;
  BackOff back_off_;
};

// Runs the lookups of one bulk request on `batch`, from the caller's thread:
// the indexes 0 to count - 1 that `symbol` gives a symbol for (nullopt: none
// needed), new ones in index order and a retry again once its wait has passed
// (before any new one), at most `concurrency` at once; while nothing runs, it
// sleeps on `clock` until the first retry is due. `take` gets each outcome as
// it arrives and returns the wait before that lookup's next attempt, nullopt
// when it is done; a failure it throws ends the run (the lookups still
// running are abandoned with the batch).
template <typename T>
void run_lookups(marketdata::LookupBatch<T>& batch, Clock& clock, std::size_t count,
                 std::size_t concurrency,
                 const std::function<std::optional<std::string>(std::size_t)>& symbol,
                 const std::function<std::optional<Seconds>(const marketdata::LookupOutcome<T>&)>& take) {
  std::multimap<double, std::size_t> waiting;  // retries by the time they are due
  std::size_t next_new = 0;                    // the first index not looked at yet
  std::size_t running = 0;
  const auto start_what_may_start = [&] {
    while (running < concurrency) {
      std::optional<std::pair<std::size_t, std::string>> lookup;
      if (!waiting.empty() && waiting.begin()->first <= clock.monotonic()) {
        const std::size_t index = waiting.begin()->second;
        waiting.erase(waiting.begin());
        lookup.emplace(index, *symbol(index));
      }
      for (; !lookup && next_new < count; ++next_new) {
        if (std::optional<std::string> s = symbol(next_new)) lookup.emplace(next_new, std::move(*s));
      }
      if (!lookup) return;
      batch.start(lookup->second, lookup->first);
      ++running;
    }
  };
  for (;;) {
    start_what_may_start();
    if (running > 0) {
      const marketdata::LookupOutcome<T> outcome = batch.next();
      --running;
      if (const std::optional<Seconds> wait = take(outcome)) {
        waiting.emplace(clock.monotonic() + wait->count(), outcome.tag);
      }
    } else if (!waiting.empty()) {
      const double left = waiting.begin()->first - clock.monotonic();
      if (left > 0) clock.sleep_for(Seconds(left));
    } else {
      return;
    }
  }
}

}  // namespace mds::bulk
