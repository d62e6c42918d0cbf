#include "prices/quote_bulk.h"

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

// The lookups of one request: the symbols asked for together first, then
// those it did not answer one by one, in request order, at most
// `concurrency` at once (bulk::run_lookups), a throttled one again once its
// back-off has passed. Each outcome becomes its entry as it arrives, so only
// the lookups running hold an answer.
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
    // A ticker that is not text gets its entry without a lookup, and a
    // repeated one its first's at the end.
    for (std::size_t i = 0; i < tickers_.size(); ++i) {
      if (first_[i] == i && !tickers_[i].is_string()) {
        entries_[i] = bulk::failed_entry(tickers_[i], param_failure(tickers_[i]));
      }
    }
    take_quotes_asked_together();
    const std::unique_ptr<marketdata::QuoteBatch> batch = client_.quote_batch();
    bulk::run_lookups<marketdata::QuickQuote>(
        *batch, client_.clock(), tickers_.size(), static_cast<std::size_t>(bulk_.concurrency),
        [this](std::size_t i) -> std::optional<std::string> {
          if (first_[i] != i || answered_[i] || !tickers_[i].is_string()) return std::nullopt;
          return tickers_[i].as_string();
        },
        [this](const marketdata::QuoteOutcome& outcome) { return take(outcome); });
    bulk::copy_repeated_entries(entries_, first_);
    return std::move(entries_);
  }

 private:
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

  // The wait before the symbol's next attempt, nullopt once it has its entry.
  std::optional<Seconds> take(const marketdata::QuoteOutcome& outcome) {
    const std::size_t index = outcome.tag;
    const json::Value& ticker = tickers_[index];
    if (!outcome.failure) {
      entries_[index] = bulk::ok_entry(ticker, quote_result(ticker.as_string(), outcome.value));
      retries_.erase(index);
      return std::nullopt;
    }
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const std::exception& failure) {
      // A symbol's failure becomes its entry and never fails the request.
      bulk::Retries& retries = retries_.try_emplace(index, bulk_.max_retries).first->second;
      if (const std::optional<Seconds> wait = retries.after(failure, client_.clock())) return wait;
      entries_[index] = bulk::failed_entry(ticker, message_of(failure));
      retries_.erase(index);
    }
    return std::nullopt;
  }

  marketdata::MarketData& client_;
  const bulk::BulkParams bulk_;
  const json::Array& tickers_;
  const std::vector<std::size_t> first_;  // of each ticker, the index of its first occurrence
  json::Array entries_;
  std::vector<bool> answered_;  // of each ticker, whether its entry came with others'
  std::unordered_map<std::size_t, bulk::Retries> retries_;  // of the symbols throttled so far
};

}  // namespace

json::Value quote_bulk(marketdata::MarketData& client, const json::Value& params) {
  return Lookups(client, bulk::bulk_params(params, kDefaultConcurrency)).run();
}

}  // namespace mds::prices
