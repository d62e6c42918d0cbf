/*
 * Answers a single-security quote as a JSON object; quote_bulk builds its successful entries
 * through the same quote_result, so a change to the keys here reaches both.
 */
#include "prices/quote.h"

#include "base/params.h"

namespace mds::prices {
namespace {

// Tests presence, not value: a price of 0 stays 0.
json::Value number_or_null(const std::optional<double>& v) {
  return v ? json::Value(*v) : json::Value(nullptr);
}

}  // namespace

json::Value quote(marketdata::MarketData& client, const json::Value& params) {
  const std::string& ticker = params::required_text(params, "ticker");
  return quote_result(ticker, client.open(ticker)->quick_quote());
}

json::Value quote_result(const std::string& ticker, const marketdata::QuickQuote& q) {
  return json::Object{
      {"ticker", ticker},
      {"price", number_or_null(q.last_price)},
      {"currency", q.currency ? json::Value(*q.currency) : json::Value(nullptr)},
      {"previousClose", number_or_null(q.previous_close)},
  };
}

}  // namespace mds::prices
