#include "profiles/profile_bulk.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "profiles/profile.h"

namespace mds::profiles {
namespace {

constexpr std::int64_t kDefaultConcurrency = 1;

}  // namespace

json::Value fetch_one(marketdata::MarketData& client, const json::Value& symbol,
                      std::int64_t max_retries) {
  const json::Value params = json::Object{{"ticker", symbol}};
  bulk::Retries retries(max_retries);
  for (;;) {
    try {
      return bulk::ok_entry(symbol, profile(client, params));
    } catch (const std::exception& failure) {
      // A symbol's failure becomes its entry and never fails the request.
      const std::optional<marketdata::Seconds> wait = retries.after(failure, client.clock());
      if (!wait) return bulk::failed_entry(symbol, message_of(failure));
      client.clock().sleep_for(*wait);
    }
  }
}

json::Value profile_bulk(marketdata::MarketData& client, const json::Value& params) {
  const bulk::BulkParams bulk = bulk::bulk_params(params, kDefaultConcurrency);
  const json::Array& symbols = *bulk.tickers;
  // Each symbol is profiled once; its repeats get the same entry.
  const std::vector<std::size_t> first = bulk::first_occurrences(symbols);
  std::vector<std::size_t> distinct;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (first[i] == i) distinct.push_back(i);
  }
  json::Array entries(symbols.size());  // each slot written by one worker only
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr crash;  // guarded by mu; fetch_one itself never throws
  const auto work = [&] {
    try {
      for (std::size_t n; (n = next.fetch_add(1)) < distinct.size();) {
        const std::size_t i = distinct[n];
        entries[i] = fetch_one(client, symbols[i], bulk.max_retries);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (!crash) crash = std::current_exception();
    }
  };
  {
    // More workers than symbols would only sit idle.
    const std::int64_t workers =
        std::min(bulk.concurrency, static_cast<std::int64_t>(distinct.size()));
    std::vector<std::jthread> pool;
    for (std::int64_t i = 0; i < workers; ++i) pool.emplace_back(work);
  }  // joins every worker
  if (crash) std::rethrow_exception(crash);
  bulk::copy_repeated_entries(entries, first);
  return entries;
}

}  // namespace mds::profiles
