// Quick quotes of many symbols side by side: each is the chart request that
// YahooHandle::quick_quote() makes, run on the client's one HTTP engine and
// reduced to its quote as soon as its answer arrives.
#include <exception>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/failure.h"

#include "yahoo/client.h"

namespace mds::yahoo {

// The client's QuoteBatch: it builds the chart requests with the client's own
// helpers and runs them on the client's HTTP engine.
class YahooQuoteBatch final : public marketdata::QuoteBatch {
 public:
  explicit YahooQuoteBatch(YahooClient& client) : client_(client), transfers_(client.http_) {}

  void start(const std::string& symbol, std::size_t tag) override {
    try {
      transfers_.start(client_.chart_request(symbol, kQuoteChartQuery, kSmallChartMaxBody), tag);
    } catch (const Failure&) {
      // A symbol refused before any request: its failure is its outcome.
      refused_.push_back({.tag = tag, .failure = std::current_exception()});
      return;
    }
    running_.insert_or_assign(tag, symbol);
  }

  marketdata::QuoteOutcome next() override {
    if (!refused_.empty()) {
      marketdata::QuoteOutcome outcome = std::move(refused_.back());
      refused_.pop_back();
      return outcome;
    }
    auto [tag, answer] = transfers_.next_outcome();
    const auto it = running_.find(tag);
    const std::string symbol = std::move(it->second);
    running_.erase(it);
    marketdata::QuoteOutcome outcome{.tag = tag};
    if (const Failure* failure = std::get_if<Failure>(&answer)) {
      outcome.failure = std::make_exception_ptr(*failure);
      return outcome;
    }
    try {
      outcome.quote =
          quick_quote_from(YahooClient::chart_of(std::get<net::HttpResponse>(answer), symbol));
    } catch (const std::exception&) {
      // The symbol's failure is its outcome: the batch goes on.
      outcome.failure = std::current_exception();
    }
    return outcome;
  }

 private:
  YahooClient& client_;
  net::HttpMulti transfers_;
  std::unordered_map<std::size_t, std::string> running_;  // the symbol of each tag running
  std::vector<marketdata::QuoteOutcome> refused_;           // started, not sent, not handed out
};

std::unique_ptr<marketdata::QuoteBatch> YahooClient::quote_batch() {
  return std::make_unique<YahooQuoteBatch>(*this);
}

}  // namespace mds::yahoo
