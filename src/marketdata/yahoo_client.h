// The market-data client that reads Yahoo Finance over HTTP.
//
// Safe for concurrent use: all threads share one HttpSession (connections,
// DNS, TLS sessions, cookies); handles are per thread and per lookup.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "marketdata/chart.h"
#include "marketdata/http.h"
#include "marketdata/market_data.h"

namespace mds::marketdata {

struct YahooConfig {
  // Replaces the scheme and host of every Yahoo address (for a mirror or a
  // local replay server); empty means the real Yahoo hosts.
  std::string base_url;
  std::string user_agent;
  std::chrono::seconds stall_timeout{30};

  // From PORTFOLIO_YF_BASE_URL, PORTFOLIO_YF_USER_AGENT and
  // PORTFOLIO_YF_STALL_TIMEOUT; throws Failure(kSetup) for unusable values.
  static YahooConfig from_env();
};

// The Yahoo hosts the client talks to.
enum class YahooHost { kQuery1, kQuery2, kCookie, kFinance };

class YahooClient final : public MarketData {
 public:
  explicit YahooClient(YahooConfig config, Clock& clock = real_clock());

  std::unique_ptr<SecurityHandle> open(const std::string& symbol) override;
  PriceTable download(const std::vector<std::string>& symbols,
                      const DownloadOptions& options) override;
  void set_cache_location(const std::string& folder) override;
  Clock& clock() override { return clock_; }

  // The full URL of `path_and_query` on `host` (or on the base URL).
  std::string url(YahooHost host, std::string_view path_and_query) const;
  // GET of a JSON API address; throws Failure unless the answer is a 2xx
  // JSON body. `what` names the request in messages.
  HttpResponse get_json(YahooHost host, std::string_view path_and_query, std::string_view what);
  // The chart of `symbol` with the given query (without the leading "?").
  Chart chart(const std::string& symbol, std::string_view query);

 private:
  YahooConfig config_;
  HttpSession http_;
  Clock& clock_;
  std::mutex mu_;
  std::string cache_folder_;  // guarded by mu_
};

// One symbol's lookups. The chart operations live in yahoo_history.cc, the
// quoteSummary ones in yahoo_summary.cc.
class YahooHandle final : public SecurityHandle {
 public:
  YahooHandle(YahooClient& client, std::string symbol)
      : client_(client), symbol_(std::move(symbol)) {}

  const std::string& symbol() const override { return symbol_; }
  QuickQuote quick_quote() override;
  PriceTable history(const HistoryOptions& options) override;
  SplitSeries splits() override;
  json::Object info() override;
  json::Value fund_overview() override;
  json::Value fund_breakdown() override;

 private:
  YahooClient& client_;
  std::string symbol_;
};

// The quick quote that a recent daily chart gives: last price and currency
// from the chart's meta; previous close from the last bar dated before the
// day of the last price (in the exchange's zone), else the chart's own
// previous-close fields.
QuickQuote quick_quote_from(const Chart& chart);

}  // namespace mds::marketdata
