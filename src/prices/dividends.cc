#include "prices/dividends.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "bulk/bulk.h"
#include "prices/splits.h"

namespace mds::prices {
namespace {

using marketdata::Seconds;

constexpr std::int64_t kDefaultConcurrency = 8;
constexpr std::int64_t kThrottleRetries = 4;

// {"date", "amount"} of each distribution with a usable amount, as split
// ratios are kept: finite and above 0.
json::Value amounts(const std::vector<marketdata::Distribution>& distributions) {
  json::Records::Texts dates;
  json::Records::Numbers kept;
  for (const marketdata::Distribution& d : distributions) {
    const std::optional<double> amount = _finite_positive(d.amount);
    if (!amount) continue;
    dates.push_back(d.date);
    kept.push_back(*amount);
  }
  std::vector<json::Records::Column> columns;
  columns.emplace_back(std::move(dates));
  columns.emplace_back(std::move(kept));
  return json::Records({"date", "amount"}, std::move(columns));
}

// What is left of one symbol's attempts.
struct Attempts {
  bulk::Retries throttled{kThrottleRetries};
  bool retried = false;  // the one more attempt after a lookup without an answer
};

// The lookups of one request: each distinct symbol once, at most
// `concurrency` at once (bulk::run_lookups). An answer becomes its result as
// it arrives.
class Lookups {
 public:
  Lookups(marketdata::MarketData& client, const std::vector<std::string>& tickers,
          std::int64_t concurrency)
      : client_(client), concurrency_(static_cast<std::size_t>(concurrency)) {
    for (const std::string& t : tickers) {
      if (index_.try_emplace(t, symbols_.size()).second) symbols_.push_back(t);
    }
    results_.resize(symbols_.size());
  }

  // The result of each ticker, by symbol, in the order of `tickers`.
  json::Object run(const std::vector<std::string>& tickers) {
    if (!symbols_.empty()) {
      const std::unique_ptr<marketdata::DistributionsBatch> batch = client_.distributions_batch();
      bulk::run_lookups<marketdata::Distributions>(
          *batch, client_.clock(), symbols_.size(), concurrency_,
          [this](std::size_t i) { return std::optional<std::string>(symbols_[i]); },
          [this](const marketdata::DistributionsOutcome& outcome) { return take(outcome); });
    }
    json::Object out;
    out.reserve(symbols_.size());
    for (const std::string& t : tickers) {
      json::Value& result = results_[index_.at(t)];
      if (!result.is_null()) out.emplace_back(t, std::exchange(result, nullptr));  // else a repeat
    }
    return out;
  }

 private:
  // The wait before the symbol's next attempt, nullopt once it has its result.
  std::optional<Seconds> take(const marketdata::DistributionsOutcome& outcome) {
    const std::size_t index = outcome.tag;
    if (!outcome.failure) {
      results_[index] = _distributions_result(outcome.value);
      return std::nullopt;
    }
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const Failure& failure) {
      if (failure.kind() == FailureKind::NotFound) {  // Yahoo knows no such symbol: none
        results_[index] = _distributions_result({});
        return std::nullopt;
      }
      const std::optional<Seconds> wait = retry_wait(attempts_[index], failure);
      // An empty list would read as "no dividends": a lookup without an
      // answer fails the request, naming its symbol.
      if (!wait) throw about("dividend history of " + symbols_[index], failure);
      return wait;
    }
    return std::nullopt;  // not reached: the catch returns or throws
  }

  // The wait before the next attempt after `failure`, nullopt when there is
  // none: the breaker sent nothing and says when it will, a param refused
  // stays refused, and each symbol has its retries.
  std::optional<Seconds> retry_wait(Attempts& attempts, const Failure& failure) {
    switch (failure.kind()) {
      case FailureKind::BreakerOpen:
      case FailureKind::BadParam:
        return std::nullopt;
      case FailureKind::RateLimit:
        return attempts.throttled.after(failure, client_.clock());
      default:
        if (attempts.retried) return std::nullopt;
        attempts.retried = true;
        return kAttemptWait;
    }
  }

  marketdata::MarketData& client_;
  const std::size_t concurrency_;
  std::vector<std::string> symbols_;  // distinct, in request order
  std::unordered_map<std::string, std::size_t> index_;  // of each symbol in symbols_
  std::vector<json::Value> results_;  // of each symbol
  std::unordered_map<std::size_t, Attempts> attempts_;  // of the symbols that failed so far
};

}  // namespace

json::Value _distributions_result(const marketdata::Distributions& distributions) {
  json::Object out;
  out.reserve(3);
  out.emplace_back("currency", distributions.currency ? json::Value(*distributions.currency)
                                                      : json::Value(nullptr));
  out.emplace_back("dividends", amounts(distributions.dividends));
  out.emplace_back("capitalGains", amounts(distributions.capital_gains));
  return out;
}

json::Value dividends_bulk(marketdata::MarketData& client, const json::Value& params) {
  const std::vector<std::string> tickers = _clean_tickers(params);
  const std::int64_t concurrency = bulk::concurrency_param(params, kDefaultConcurrency);
  return _tickers_and_results(tickers, Lookups(client, tickers, concurrency).run(tickers));
}

}  // namespace mds::prices
