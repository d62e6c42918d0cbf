// Lookups of many symbols side by side, one small chart request each (a
// quote's month of daily bars; a distribution history's monthly bars with
// their events), run on the client's one HTTP engine and reduced to its value
// as soon as its answer arrives.
#include <exception>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/failure.h"
#include "yahoo/chart_table.h"
#include "yahoo/client.h"

namespace mds::yahoo {

// The client's LookupBatch of `T`: the chart request of every symbol with
// one query, built with the client's own helpers, and each answer reduced to
// its value by `reduce`. With `unknown_is_empty`, a symbol Yahoo does not know
// ends with an empty value instead of its failure.
template <typename T>
class ChartBatch final : public marketdata::LookupBatch<T> {
 public:
  using Reduce = T (*)(const Chart&);

  ChartBatch(YahooClient& client, std::string query, Reduce reduce, bool unknown_is_empty)
      : client_(client),
        transfers_(client.http_),
        query_(std::move(query)),
        reduce_(reduce),
        unknown_is_empty_(unknown_is_empty) {}

  void start(const std::string& symbol, std::size_t tag) override {
    try {
      transfers_.start(client_.chart_request(symbol, query_, kSmallChartMaxBody), tag);
    } catch (const Failure&) {
      // A symbol refused before any request: its failure is its outcome.
      refused_.push_back({.tag = tag, .failure = std::current_exception()});
      return;
    }
    running_.insert_or_assign(tag, symbol);
  }

  marketdata::LookupOutcome<T> next() override {
    if (!refused_.empty()) {
      marketdata::LookupOutcome<T> outcome = std::move(refused_.back());
      refused_.pop_back();
      return outcome;
    }
    auto [tag, answer] = transfers_.next_outcome();
    const auto it = running_.find(tag);
    const std::string symbol = std::move(it->second);
    running_.erase(it);
    marketdata::LookupOutcome<T> outcome{.tag = tag};
    if (const Failure* failure = std::get_if<Failure>(&answer)) {
      outcome.failure = std::make_exception_ptr(*failure);
      return outcome;
    }
    try {
      outcome.value = reduce_(YahooClient::chart_of(std::get<net::HttpResponse>(answer), symbol));
    } catch (const Failure& failure) {
      // The symbol's failure is its outcome: the batch goes on.
      if (!unknown_is_empty_ || failure.kind() != FailureKind::NotFound) {
        outcome.failure = std::current_exception();
      }
    } catch (const std::exception&) {
      outcome.failure = std::current_exception();
    }
    return outcome;
  }

 private:
  YahooClient& client_;
  net::HttpMulti transfers_;
  const std::string query_;
  const Reduce reduce_;
  const bool unknown_is_empty_;
  std::unordered_map<std::size_t, std::string> running_;  // the symbol of each tag running
  std::vector<marketdata::LookupOutcome<T>> refused_;     // started, not sent, not handed out
};

std::unique_ptr<marketdata::QuoteBatch> YahooClient::quote_batch() {
  return std::make_unique<ChartBatch<QuickQuote>>(*this, std::string(kQuoteChartQuery),
                                                  quick_quote_from, false);
}

std::unique_ptr<marketdata::DistributionsBatch> YahooClient::distributions_batch() {
  return std::make_unique<ChartBatch<marketdata::Distributions>>(
      *this, distributions_query(clock_.now()), distributions_of, true);
}

}  // namespace mds::yahoo
