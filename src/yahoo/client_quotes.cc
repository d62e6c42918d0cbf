// Quick quotes of many symbols side by side: each is the chart request that
// YahooHandle::quick_quote() makes, run on the client's one HTTP engine and
// reduced to its quote as soon as its answer arrives.
#include <exception>
#include <unordered_map>
#include <utility>
#include <variant>

#include "yahoo/client.h"

namespace mds::yahoo {

// The client's QuoteBatch: it builds the chart requests with the client's own
// helpers and runs them on the client's HTTP engine.
class YahooQuoteBatch final : public marketdata::QuoteBatch {
 public:
  explicit YahooQuoteBatch(YahooClient& client) : client_(client), transfers_(client.http_) {}

  void start(const std::string& symbol, std::size_t tag) override {
    transfers_.start(client_.chart_request(symbol, kQuoteChartQuery, kSmallChartMaxBody), tag);
    running_.insert_or_assign(tag, symbol);
  }

  marketdata::QuoteOutcome next() override {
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
};

std::unique_ptr<marketdata::QuoteBatch> YahooClient::quote_batch() {
  return std::make_unique<YahooQuoteBatch>(*this);
}

}  // namespace mds::yahoo
