// The market-data client that reads Yahoo Finance over HTTP.
//
// Safe for concurrent use: all threads share one HttpClient (connections,
// DNS, TLS sessions, cookies); handles are per thread and per lookup.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marketdata/market_data.h"
#include "net/http.h"
#include "yahoo/chart.h"
#include "yahoo/config.h"
#include "yahoo/pacing.h"
#include "yahoo/quote_summary.h"
#include "yahoo/session.h"

namespace mds::yahoo {

// The largest chart answers taken: a daily history of a symbol's whole life
// is a few MB; a month of daily bars (a quote) or a monthly split series some
// tens of KB. The limits bound what the transfers of a bulk method can hold
// between them.
inline constexpr std::size_t kChartMaxBody = std::size_t{16} << 20;
inline constexpr std::size_t kSmallChartMaxBody = std::size_t{2} << 20;

using marketdata::Clock;
using marketdata::DownloadOptions;
using marketdata::HistoryOptions;
using marketdata::MarketData;
using marketdata::PriceTable;
using marketdata::QuickQuote;
using marketdata::SecurityHandle;
using marketdata::SplitSeries;
using marketdata::real_clock;

// The longest symbol the client asks Yahoo about: Yahoo's own are a few
// dozen bytes at most, and a longer one could only make an absurd address.
inline constexpr std::size_t kMaxSymbolSize = 256;

// The longest text a symbol search also tries as a symbol of the chart.
inline constexpr std::size_t kMaxSymbolShape = 20;

template <typename T>
class ChartBatch;

// The Yahoo hosts the client talks to.
enum class YahooHost { kQuery1, kQuery2, kCookie, kFinance };

class YahooClient final : public MarketData {
 public:
  // Where each member is defined: client.cc unless its comment names another file.
  explicit YahooClient(YahooConfig config, Clock& clock = real_clock());

  std::unique_ptr<SecurityHandle> open(const std::string& symbol) override;
  // Quick quotes side by side on the HTTP engine (client_batches.cc).
  std::unique_ptr<marketdata::QuoteBatch> quote_batch() override;
  // Quick quotes from Yahoo's v7 quote, kQuotesPerRequest symbols a request
  // (client_quotes.cc). Only records that are what the chart would give are
  // taken; after a failure that says v7 does not serve this client now (no
  // crumb, a refusal, throttling, a malformed answer) v7 is left alone for
  // kV7Rest and answers nothing.
  std::vector<std::optional<QuickQuote>> quick_quotes(const std::vector<std::string>& symbols,
                                                      std::size_t concurrency) override;
  static constexpr marketdata::Seconds kV7Rest{300};
  // Dividend histories side by side on the HTTP engine (client_batches.cc).
  std::unique_ptr<marketdata::DistributionsBatch> distributions_batch() override;
  // Daily bars of many symbols side by side on the HTTP engine (client_chart.cc).
  PriceTable download(const std::vector<std::string>& symbols,
                      const DownloadOptions& options) override;
  // Starts the split-history request of `symbol` at once, unless a price
  // history with `options` carries the splits itself (the whole history);
  // the split lookup that follows takes its answer (client_chart.cc).
  void expect_splits(const std::string& symbol, const HistoryOptions& options) override;
  // Drops the split series kept for `symbol`, abandoning its request when it
  // is still running (client_chart.cc).
  void forget_splits(const std::string& symbol) override;
  // One request to Yahoo's symbol search (client_search.cc); when it finds
  // nothing and `query` has the shape of a symbol (no white space, at most
  // kMaxSymbolShape characters), one chart request for it: a symbol the chart
  // serves gives one match from the chart's meta, an unknown one none.
  std::vector<marketdata::SearchMatch> search(const std::string& query, std::size_t limit) override;
  // Reads the saved session of `folder` (once; again for another folder):
  // its User-Agent is taken unless PORTFOLIO_YF_USER_AGENT is set, its cookies
  // and crumb when the first crumb is needed.
  void set_cache_location(const std::string& folder) override;
  // What the saved session of `folder` would be to this client, read without
  // being used or changed (for --check): "usable", "none" or "not used: <why>".
  std::string saved_session_status(const std::string& folder) const;
  Clock& clock() override { return clock_; }
  void begin_request() override { pacer_->begin_request(); }
  json::Value diagnostics() override;
  // The User-Agent every request is sent with now.
  std::string user_agent() const { return http_.user_agent(); }

 private:
  friend class YahooHandle;
  template <typename T>
  friend class ChartBatch;
  friend class ConnectionProbe;

  // `symbol` as one segment of an API path: percent-encoded, "=" kept (as in
  // EURUSD=X). Throws Failure(FailureKind::BadParam) for a symbol longer than
  // kMaxSymbolSize, which no request is sent for.
  static std::string symbol_segment(const std::string& symbol);
  // The full URL of `path_and_query` on `host` (or on the base URL).
  std::string url(YahooHost host, std::string_view path_and_query) const;
  // A GET of an API address on `host`, with the headers Yahoo's API expects.
  net::HttpRequest api_request(YahooHost host, std::string_view path_and_query) const;
  // The chart of `symbol` with the given query (without the leading "?"),
  // refused when its answer is larger than `max_body`.
  Chart chart(const std::string& symbol, std::string_view query, std::size_t max_body = kChartMaxBody);
  // The chart of `symbol` that `response`, the answer to its chart request,
  // carries; throws as chart() does.
  static Chart chart_of(const net::HttpResponse& response, const std::string& symbol);
  // The HTTP request for that chart; throws as symbol_segment() does.
  net::HttpRequest chart_request(const std::string& symbol, std::string_view query,
                                 std::size_t max_body = kChartMaxBody) const;

  // The split series that the last full-history chart of `symbol` carried,
  // kept so that the split lookup that follows it in the same request needs
  // no request of its own. take_splits() hands out once, and only while it
  // is at most 30 seconds old, that series or the answer of the split request
  // that expect_splits() started (waiting for it, and throwing as chart()
  // does for it); nullopt when it has neither. Both in client_chart.cc.
  void remember_splits(const std::string& symbol, SplitSeries splits);
  std::optional<SplitSeries> take_splits(const std::string& symbol);

  // A GET of an API address that needs Yahoo's cookie and crumb: `crumb`
  // appended to `path_and_query`, which holds a query already (client_summary.cc).
  net::HttpRequest crumb_request(YahooHost host, const std::string& path_and_query,
                                 const Crumb& crumb, std::size_t max_body) const;
  // GET of a JSON API address that needs Yahoo's cookie and crumb; the crumb
  // is appended to `path_and_query`, which holds a query already. When Yahoo
  // refuses crumb or cookie (401), both are fetched anew once for all threads
  // that saw the refusal, and the request is repeated once (client_summary.cc).
  net::HttpResponse get_with_crumb(YahooHost host, const std::string& path_and_query,
                              std::string_view what);

  struct RememberedSplits {
    SplitSeries splits;
    std::unique_ptr<net::HttpMulti> pending;  // the split request, when it was started instead
    double at = 0;  // when it was kept, on the clock's monotonic seconds
  };

  YahooConfig config_;
  Clock& clock_;
  std::shared_ptr<Pacer> pacer_;  // the send gate of http_
  net::HttpClient http_;
  std::mutex mu_;
  std::map<std::string, RememberedSplits> recent_splits_;  // guarded by mu_
  YahooSession session_;  // cookie and crumb for quoteSummary; safe for concurrent use

  // The v7 requests of one quick_quotes() call with `crumb`: the batches of
  // `asked` starting at `starts`, at most `concurrency` at once, each record
  // taken into `out` at the places of its symbol. Returns the starts of the
  // batches Yahoo refused the crumb for. It and the two below are in
  // client_quotes.cc.
  std::vector<std::size_t> run_v7_batches(
      const std::vector<std::string>& asked, const std::vector<std::size_t>& starts,
      const std::map<std::string, std::vector<std::size_t>>& places, const Crumb& crumb,
      std::size_t concurrency, std::vector<std::optional<QuickQuote>>& out);
  // Leaves v7 alone for kV7Rest after `failure`, unless the breaker refused
  // it (the breaker holds every kind back) or no answer arrived.
  void rest_v7(const Failure& failure);
  bool v7_resting();
  double v7_rest_until_ = 0;         // guarded by mu_; on the clock's monotonic seconds
  std::string v7_last_failure_;      // guarded by mu_
  std::uint64_t v7_rests_ = 0;       // guarded by mu_
};

// One symbol's lookups. quick_quote() lives in client.cc, the chart
// operations in client_chart.cc, the quoteSummary ones in client_summary.cc.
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
  // The quoteSummary answer, read once and serving info(), fund_overview()
  // and fund_breakdown(); a failure to read it is kept and thrown again.
  const QuoteSummary& summary();

  YahooClient& client_;
  std::string symbol_;
  std::optional<QuoteSummary> summary_;
  std::optional<Failure> summary_failure_;
};

// The chart query of a quote: a month of daily bars.
inline constexpr std::string_view kQuoteChartQuery = "range=1mo&interval=1d&includePrePost=false";

// The quick quote that a recent daily chart gives: last price and currency
// from the chart's meta; previous close from the last bar dated before the
// day of the last price (in the exchange's zone), else the chart's own
// previous-close fields.
QuickQuote quick_quote_from(const Chart& chart);

}  // namespace mds::yahoo
