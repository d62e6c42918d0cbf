// Dividend and capital-gain histories of many symbols side by side: one
// small chart request per symbol (monthly bars with the distribution events
// only), run on the client's one HTTP engine and reduced to its events as
// soon as its answer arrives.
#include <exception>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/failure.h"
#include "yahoo/chart_table.h"
#include "yahoo/client.h"

namespace mds::yahoo {

// The client's DistributionsBatch: it builds the chart requests with the
// client's own helpers and runs them on the client's HTTP engine.
class YahooDistributionsBatch final : public marketdata::DistributionsBatch {
 public:
  explicit YahooDistributionsBatch(YahooClient& client)
      : client_(client), transfers_(client.http_) {}

  void start(const std::string& symbol, std::size_t tag) override {
    try {
      transfers_.start(client_.chart_request(symbol, distributions_query(client_.clock_.now()),
                                             kSmallChartMaxBody),
                       tag);
    } catch (const Failure&) {
      // A symbol refused before any request: its failure is its outcome.
      refused_.push_back({.tag = tag, .distributions = {}, .failure = std::current_exception()});
      return;
    }
    running_.insert_or_assign(tag, symbol);
  }

  marketdata::DistributionsOutcome next() override {
    if (!refused_.empty()) {
      marketdata::DistributionsOutcome outcome = std::move(refused_.back());
      refused_.pop_back();
      return outcome;
    }
    auto [tag, answer] = transfers_.next_outcome();
    const auto it = running_.find(tag);
    const std::string symbol = std::move(it->second);
    running_.erase(it);
    marketdata::DistributionsOutcome outcome{.tag = tag};
    if (const Failure* failure = std::get_if<Failure>(&answer)) {
      outcome.failure = std::make_exception_ptr(*failure);
      return outcome;
    }
    try {
      outcome.distributions =
          distributions_of(YahooClient::chart_of(std::get<net::HttpResponse>(answer), symbol));
    } catch (const Failure& failure) {
      // A symbol Yahoo does not know has no distributions; any other failure
      // is the symbol's outcome, and the batch goes on.
      if (failure.kind() != FailureKind::NotFound) outcome.failure = std::current_exception();
    } catch (const std::exception&) {
      outcome.failure = std::current_exception();
    }
    return outcome;
  }

 private:
  YahooClient& client_;
  net::HttpMulti transfers_;
  std::unordered_map<std::size_t, std::string> running_;       // the symbol of each tag running
  std::vector<marketdata::DistributionsOutcome> refused_;      // started, not sent, not handed out
};

std::unique_ptr<marketdata::DistributionsBatch> YahooClient::distributions_batch() {
  return std::make_unique<YahooDistributionsBatch>(*this);
}

}  // namespace mds::yahoo
