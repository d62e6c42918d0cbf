// A scripted, recording stand-in for the market-data client.
//
// Each operation answers from a per-symbol script: a queue of outcomes (a
// value or a Failure). A call takes the front outcome; the last one stays and
// answers every later call. An operation without a script answers an empty
// value. Every call, every wait and every jitter draw is recorded. Waits do
// not sleep. Safe for concurrent use.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "marketdata/market_data.h"

namespace mds::testing {

template <typename T>
using Outcome = std::variant<T, Failure>;

class FakeClock final : public marketdata::Clock {
 public:
  // Starts at the system's time when made, or at `start` (Unix seconds).
  FakeClock() = default;
  explicit FakeClock(std::int64_t start) : start_(start) {}

  // The time the clock started at plus every wait so far.
  std::int64_t now() override;
  // Real elapsed time plus every wait so far: intervals that the code under
  // test measures pass with its waits, and real waits still end.
  double monotonic() override;
  void sleep_for(marketdata::Seconds d) override;
  // Returns lo + fraction * (hi - lo); the fraction is settable.
  double uniform(double lo, double hi) override;

  void set_jitter_fraction(double f);
  std::vector<double> sleeps() const;  // seconds, in call order
  double total_sleep() const;

 private:
  mutable std::mutex mu_;
  const std::int64_t start_ = marketdata::real_clock().now();
  std::vector<double> sleeps_;  // guarded by mu_
  double fraction_ = 0.5;      // guarded by mu_
};

class FakeMarketData final : public marketdata::MarketData {
 public:
  // Scripting: append outcomes for a symbol (downloads key on the symbols
  // joined with ",").
  void script_quote(const std::string& symbol, Outcome<marketdata::QuickQuote> o);
  void script_history(const std::string& symbol, Outcome<marketdata::PriceTable> o);
  void script_download(const std::string& symbols, Outcome<marketdata::PriceTable> o);
  void script_splits(const std::string& symbol, Outcome<marketdata::SplitSeries> o);
  void script_distributions(const std::string& symbol, Outcome<marketdata::Distributions> o);
  void script_info(const std::string& symbol, Outcome<json::Object> o);
  void script_fund_overview(const std::string& symbol, Outcome<json::Value> o);
  void script_fund_breakdown(const std::string& symbol, Outcome<json::Value> o);
  void script_search(const std::string& query, Outcome<std::vector<marketdata::SearchMatch>> o);
  // Runs before every operation with its recorded call text; may throw or
  // block (to hold workers at a barrier, say).
  void set_hook(std::function<void(const std::string& call)> hook);
  // Quote batches: a lookup is answered (through open() and quick_quote(),
  // so recorded as "open X" and "quote X") when next() takes it: the oldest
  // lookup running, or the newest once this is set.
  void set_newest_first(bool newest_first);
  // Quotes that quick_quotes() answers for `symbol` (recorded as "quotes
  // A,B concurrency=N" with every symbol it was asked for); it answers no
  // other symbol.
  void answer_together(const std::string& symbol, marketdata::QuickQuote q);

  // Distribution batches: a lookup is recorded as "distributions X" when
  // next() takes it, in the order set_newest_first() says; a batch's peak of
  // lookups running counts in peak_in_flight().
  // Recorded calls, e.g. "open AAPL", "quote AAPL", "history AAPL
  // start=2024-01-01 end=-" (" repair=off" appended without repair), "download
  // AAPL,MSFT start=- end=-", "splits AAPL", "expect splits AAPL start=- end=-",
  // "info AAPL", "overview AAPL", "breakdown AAPL", "search apple limit=10",
  // "cache /x".
  std::vector<std::string> calls() const;
  std::size_t count(const std::string& prefix) const;
  std::vector<marketdata::DownloadOptions> download_options() const;
  // The most lookups of one quote batch running at once so far.
  std::size_t peak_in_flight() const;
  FakeClock& fake_clock() { return clock_; }

  // MarketData
  std::unique_ptr<marketdata::SecurityHandle> open(const std::string& symbol) override;
  std::unique_ptr<marketdata::QuoteBatch> quote_batch() override;
  std::vector<std::optional<marketdata::QuickQuote>> quick_quotes(
      const std::vector<std::string>& symbols, std::size_t concurrency) override;
  std::unique_ptr<marketdata::DistributionsBatch> distributions_batch() override;
  marketdata::PriceTable download(const std::vector<std::string>& symbols,
                                  const marketdata::DownloadOptions& options) override;
  void expect_splits(const std::string& symbol, const marketdata::HistoryOptions& options) override;
  void forget_splits(const std::string& symbol) override;
  std::vector<marketdata::SearchMatch> search(const std::string& query, std::size_t limit) override;
  void set_cache_location(const std::string& folder) override;
  marketdata::Clock& clock() override { return clock_; }

 private:
  friend class FakeHandle;
  template <typename T>
  friend class FakeBatch;
  template <typename T>
  using Scripts = std::map<std::string, std::deque<Outcome<T>>>;

  void record(const std::string& call);
  template <typename T>
  T next(Scripts<T>& scripts, const std::string& key, const std::string& call);

  mutable std::mutex mu_;
  std::vector<std::string> calls_;                          // guarded by mu_
  std::vector<marketdata::DownloadOptions> download_options_;  // guarded by mu_
  Scripts<marketdata::QuickQuote> quotes_;                  // guarded by mu_
  std::map<std::string, marketdata::QuickQuote> together_;  // guarded by mu_
  Scripts<marketdata::PriceTable> histories_;               // guarded by mu_
  Scripts<marketdata::PriceTable> downloads_;               // guarded by mu_
  Scripts<marketdata::SplitSeries> splits_;                 // guarded by mu_
  Scripts<marketdata::Distributions> distributions_;        // guarded by mu_
  Scripts<json::Object> infos_;                             // guarded by mu_
  Scripts<json::Value> overviews_;                          // guarded by mu_
  Scripts<json::Value> breakdowns_;                         // guarded by mu_
  Scripts<std::vector<marketdata::SearchMatch>> searches_;  // guarded by mu_
  std::function<void(const std::string&)> hook_;            // guarded by mu_
  bool newest_first_ = false;                               // guarded by mu_
  std::size_t peak_in_flight_ = 0;                          // guarded by mu_
  FakeClock clock_;
};

}  // namespace mds::testing
