#include "prices/splits.h"

#include <cmath>
#include <cstdint>
#include <string_view>

#include "base/failure.h"
#include "base/params.h"
#include "base/text.h"
#include "json/writer.h"

namespace mds::prices {
std::optional<double> _finite_positive(double value) {
  if (std::isfinite(value) && value > 0) return value;
  return std::nullopt;
}

std::vector<std::string> _clean_tickers(const json::Value& params) {
  std::vector<std::string> out;
  const json::Value* tickers = params::optional(params, "tickers");
  if (tickers == nullptr || params::is_empty(*tickers)) return out;
  if (!tickers->is_array()) throw Failure(FailureKind::BadParam, "'tickers' must be a list of symbols");
  const json::Array& entries = tickers->as_array();
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const json::Value& entry = entries[i];
    // A number is a symbol (7203 is one in Tokyo): its JSON text is used.
    // Anything else would be sent to Yahoo as words such as "NULL" or "TRUE",
    // so it fails the request, which answers one table for all symbols.
    // A number without a JSON text (1e999 reads as an infinity) is no symbol either.
    const bool number_text = entry.is_number() && !(entry.is_double() && !std::isfinite(entry.as_double()));
    if (!entry.is_string() && !number_text) {
      throw Failure(FailureKind::BadParam, "'tickers'[" + std::to_string(i) +
                                               "] must be text, not " + params::shown(entry));
    }
    std::string text = entry.is_string() ? entry.as_string() : json::to_string(entry);
    if (is_blank(text)) continue;
    out.push_back(ascii_upper(std::move(text)));
  }
  return out;
}

json::Array _fetch_splits(marketdata::MarketData& client, const std::string& symbol) {
  marketdata::SplitSeries series;
  for (int attempt = 0;; ++attempt) {
    try {
      series = client.open(symbol)->splits();
      break;
    } catch (const Failure& failure) {
      if (failure.kind() == FailureKind::NotFound) break;  // Yahoo knows no such symbol: no splits
      // A lookup that got no answer fails the request: an empty list would
      // read as "no splits" and turn every earlier close into a wrong
      // as-traded one. The breaker sent nothing, so it is not asked again.
      if (attempt == 1 || failure.kind() == FailureKind::BreakerOpen) {
        throw about("split history of " + symbol, failure);
      }
      client.clock().sleep_for(kAttemptWait);
    }
  }
  json::Array out;
  for (const marketdata::Split& split : series) {
    const std::optional<double> ratio = _finite_positive(split.ratio);
    if (!ratio || *ratio == 1.0) continue;
    out.emplace_back(json::Object{{"date", split.date}, {"ratio", *ratio}});
  }
  return out;
}

json::Value splits_bulk(marketdata::MarketData& client, const json::Value& params) {
  const std::vector<std::string> tickers = _clean_tickers(params);
  json::Object results;
  for (std::size_t i = 0; i < tickers.size(); ++i) {
    if (i > 0) client.clock().sleep_for(kSplitsBulkPacing);
    json::set(results, tickers[i], _fetch_splits(client, tickers[i]));
  }
  return _tickers_and_results(tickers, std::move(results));
}

json::Value _tickers_and_results(const std::vector<std::string>& tickers, json::Object results) {
  json::Object out;  // not an initializer list, which would copy the results
  out.reserve(2);
  out.emplace_back("tickers", json::Array(tickers.begin(), tickers.end()));
  out.emplace_back("results", std::move(results));
  return out;
}

}  // namespace mds::prices
