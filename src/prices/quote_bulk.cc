#include "prices/quote_bulk.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/failure.h"
#include "base/params.h"
#include "bulk/bulk.h"
#include "prices/quote.h"

namespace mds::prices {
namespace {

using marketdata::Seconds;

constexpr std::int64_t kDefaultConcurrency = 8;

// The failure quote gives before any lookup for a ticker that is not text:
// quote's own reading of its param words it.
std::string param_failure(const json::Value& ticker) {
  try {
    params::required_text(json::Object{{"ticker", ticker}}, "ticker");
  } catch (const Failure& failure) {
    return failure.message();
  }
  return {};
}

// The lookups of one request. Symbols start in request order, a throttled one
// again once its back-off has passed (before any new one; while others run,
// when the next of them ends); at most `concurrency` run at once. Each outcome
// becomes its entry as it arrives, so only the lookups running hold an answer.
class Lookups {
 public:
  Lookups(marketdata::MarketData& client, const bulk::BulkParams& bulk)
      : client_(client),
        bulk_(bulk),
        tickers_(*bulk.tickers),
        first_(bulk::first_occurrences(tickers_)),
        entries_(tickers_.size()),
        answered_(tickers_.size()) {}

  json::Array run() {
    if (tickers_.empty()) return {};
    take_quotes_asked_together();
    batch_ = client_.quote_batch();
    while (next_new_ < tickers_.size() || running_ > 0 || !waiting_.empty()) {
      start_what_may_start();
      if (running_ > 0) {
        take(batch_->next());
      } else if (!waiting_.empty()) {
        // Nothing runs: wait until the first back-off has passed.
        const double left = waiting_.begin()->first - client_.clock().monotonic();
        if (left > 0) client_.clock().sleep_for(Seconds(left));
      }
    }
    bulk::copy_repeated_entries(entries_, first_);
    return std::move(entries_);
  }

 private:
  void start_what_may_start() {
    while (running_ < static_cast<std::size_t>(bulk_.concurrency)) {
      std::optional<std::size_t> index = due_retry();
      if (!index) index = next_new();
      if (!index) return;
      batch_->start(tickers_[*index].as_string(), *index);
      ++running_;
    }
  }

  // The symbols the client answers in requests of many at once get their
  // entries first; the others are looked up one by one.
  void take_quotes_asked_together() {
    std::vector<std::string> symbols;
    std::vector<std::size_t> indexes;
    for (std::size_t i = 0; i < tickers_.size(); ++i) {
      if (first_[i] != i || !tickers_[i].is_string()) continue;
      symbols.push_back(tickers_[i].as_string());
      indexes.push_back(i);
    }
    if (symbols.empty()) return;
    const std::vector<std::optional<marketdata::QuickQuote>> quotes =
        client_.quick_quotes(symbols, static_cast<std::size_t>(bulk_.concurrency));
    for (std::size_t k = 0; k < indexes.size() && k < quotes.size(); ++k) {
      if (!quotes[k]) continue;
      entries_[indexes[k]] = bulk::ok_entry(tickers_[indexes[k]], quote_result(symbols[k], *quotes[k]));
      answered_[indexes[k]] = true;
    }
  }

  // A throttled symbol whose back-off has passed.
  std::optional<std::size_t> due_retry() {
    const auto first = waiting_.begin();
    if (first == waiting_.end() || first->first > client_.clock().monotonic()) return std::nullopt;
    const std::size_t index = first->second;
    waiting_.erase(first);
    return index;
  }

  // The next symbol not tried yet; a ticker that is not text gets its entry
  // at once, without a lookup, and a repeated one its first's at the end.
  std::optional<std::size_t> next_new() {
    for (; next_new_ < tickers_.size(); ++next_new_) {
      const json::Value& ticker = tickers_[next_new_];
      if (first_[next_new_] != next_new_ || answered_[next_new_]) continue;
      if (ticker.is_string()) return next_new_++;
      entries_[next_new_] = bulk::failed_entry(ticker, param_failure(ticker));
    }
    return std::nullopt;
  }

  void take(const marketdata::QuoteOutcome& outcome) {
    --running_;
    const std::size_t index = outcome.tag;
    const json::Value& ticker = tickers_[index];
    if (!outcome.failure) {
      entries_[index] =
          bulk::ok_entry(ticker, quote_result(ticker.as_string(), outcome.value));
      retries_.erase(index);
      return;
    }
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const std::exception& failure) {
      // A symbol's failure becomes its entry and never fails the request.
      bulk::Retries& retries = retries_.try_emplace(index, bulk_.max_retries).first->second;
      if (const std::optional<Seconds> wait = retries.after(failure, client_.clock())) {
        waiting_.emplace(client_.clock().monotonic() + wait->count(), index);
        return;
      }
      entries_[index] = bulk::failed_entry(ticker, message_of(failure));
      retries_.erase(index);
    }
  }

  marketdata::MarketData& client_;
  const bulk::BulkParams bulk_;
  const json::Array& tickers_;
  const std::vector<std::size_t> first_;  // of each ticker, the index of its first occurrence
  json::Array entries_;
  std::vector<bool> answered_;  // of each ticker, whether its entry came with others'
  std::unique_ptr<marketdata::QuoteBatch> batch_;
  std::size_t next_new_ = 0;  // the first ticker not tried yet
  std::size_t running_ = 0;
  std::multimap<double, std::size_t> waiting_;  // throttled symbols by the time their back-off ends
  std::unordered_map<std::size_t, bulk::Retries> retries_;  // of the symbols throttled so far
};

}  // namespace

json::Value quote_bulk(marketdata::MarketData& client, const json::Value& params) {
  return Lookups(client, bulk::bulk_params(params, kDefaultConcurrency)).run();
}

}  // namespace mds::prices
