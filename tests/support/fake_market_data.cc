/*
 * Answers market-data calls from scripted queues and writes down what was asked. Scripted
 * operations go through next(), which first has record() log the call text and run the hook, and
 * only then takes an outcome and returns or throws it. Handles and batches hold a reference to the
 * FakeMarketData and draw on its queues, so it must outlive them. Its one mutex is not recursive:
 * it is released before the hook runs and must not be held when record() or next() is called. The
 * clock has its own mutex, and recorded waits move its time on.
 */
#include "fake_market_data.h"

#include <algorithm>
#include <numeric>

namespace mds::testing {

using marketdata::DownloadOptions;
using marketdata::HistoryOptions;
using marketdata::PriceTable;
using marketdata::QuickQuote;
using marketdata::SplitSeries;

void FakeClock::sleep_for(marketdata::Seconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  sleeps_.push_back(d.count());
}

// The waits are summed before the fraction is cut off: two waits of 0.4 s leave the time
// unchanged, three move it on by 1 s.
std::int64_t FakeClock::now() { return start_ + static_cast<std::int64_t>(total_sleep()); }

double FakeClock::monotonic() {
  return marketdata::real_clock().monotonic() + total_sleep();
}

double FakeClock::uniform(double lo, double hi) {
  std::lock_guard<std::mutex> lock(mu_);
  // With the fraction at 0.5, a range of 1 to 3 gives 2, and gives it again on each call until the
  // fraction is changed.
  return lo + fraction_ * (hi - lo);
}

void FakeClock::set_jitter_fraction(double f) {
  std::lock_guard<std::mutex> lock(mu_);
  fraction_ = f;
}

std::vector<double> FakeClock::sleeps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sleeps_;
}

// Takes no lock here because sleeps() does; calling this, now() or monotonic() with mu_ held would
// lock it twice.
double FakeClock::total_sleep() const {
  auto s = sleeps();
  return std::accumulate(s.begin(), s.end(), 0.0);
}

namespace {

std::string opt(const std::optional<std::string>& s) { return s ? *s : "-"; }

// download() uses the result as its script key, so the order of symbols counts: a script for
// "AAPL,MSFT" does not answer a call for MSFT and AAPL.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// The caller must hold mu_. The first outcome for a key creates its queue.
template <typename T>
void push(std::map<std::string, std::deque<Outcome<T>>>& scripts, const std::string& key,
          Outcome<T> o) {
  scripts[key].push_back(std::move(o));
}

}  // namespace

// Keeps no answers of its own: two handles opened for the same symbol draw from the same queue, so
// what one takes the other no longer sees.
class FakeHandle final : public marketdata::SecurityHandle {
 public:
  FakeHandle(FakeMarketData& fake, std::string symbol) : fake_(fake), symbol_(std::move(symbol)) {}
  const std::string& symbol() const override { return symbol_; }
  QuickQuote quick_quote() override {
    return fake_.next(fake_.quotes_, symbol_, "quote " + symbol_);
  }
  PriceTable history(const HistoryOptions& o) override {
    return fake_.next(fake_.histories_, symbol_,
                      "history " + symbol_ + " start=" + opt(o.start) + " end=" + opt(o.end) +
                          (o.repair ? "" : " repair=off"));
  }
  SplitSeries splits() override { return fake_.next(fake_.splits_, symbol_, "splits " + symbol_); }
  json::Object info() override { return fake_.next(fake_.infos_, symbol_, "info " + symbol_); }
  json::Value fund_overview() override {
    return fake_.next(fake_.overviews_, symbol_, "overview " + symbol_);
  }
  json::Value fund_breakdown() override {
    return fake_.next(fake_.breakdowns_, symbol_, "breakdown " + symbol_);
  }

 private:
  FakeMarketData& fake_;
  std::string symbol_;
};

// A LookupBatch of the fake: each lookup is answered by `lookup` when next()
// takes it (the oldest running, or the newest once newest_first is set).
template <typename T>
class FakeBatch final : public marketdata::LookupBatch<T> {
 public:
  using Lookup = std::function<T(FakeMarketData&, const std::string&)>;
  FakeBatch(FakeMarketData& fake, Lookup lookup) : fake_(fake), lookup_(std::move(lookup)) {}

  // Only queues the lookup; its call is recorded and its outcome taken in next(). `running_` has
  // no lock, so a batch is for one thread at a time, while the peak is shared. It is the largest
  // count within a single batch: two batches of 3 give 3, not 6.
  void start(const std::string& symbol, std::size_t tag) override {
    running_.emplace_back(tag, symbol);
    std::lock_guard<std::mutex> lock(fake_.mu_);
    fake_.peak_in_flight_ = std::max(fake_.peak_in_flight_, running_.size());
  }

  marketdata::LookupOutcome<T> next() override {
    if (running_.empty()) throw Failure(FailureKind::Network, "no lookup is running");
    bool newest = false;
    {
      // The lock ends with this block because the lookup below reaches record(), which takes the
      // same mutex.
      std::lock_guard<std::mutex> lock(fake_.mu_);
      newest = fake_.newest_first_;
    }
    // Copies the entry, since it is popped before `symbol` is used.
    const auto [tag, symbol] = newest ? running_.back() : running_.front();
    if (newest) {
      running_.pop_back();
    } else {
      running_.pop_front();
    }
    marketdata::LookupOutcome<T> outcome{.tag = tag};
    try {
      // What the lookup throws is stored beside its tag instead of leaving next(), so one failed
      // symbol does not cost the caller the rest of the batch. This includes a std::exception
      // thrown by the hook.
      outcome.value = lookup_(fake_, symbol);
    } catch (const std::exception&) {
      outcome.failure = std::current_exception();
    }
    return outcome;
  }

 private:
  FakeMarketData& fake_;
  const Lookup lookup_;
  std::deque<std::pair<std::size_t, std::string>> running_;  // oldest first
};

void FakeMarketData::script_quote(const std::string& s, Outcome<QuickQuote> o) {
  std::lock_guard<std::mutex> lock(mu_);
  push(quotes_, s, std::move(o));
}
void FakeMarketData::script_history(const std::string& s, Outcome<PriceTable> o) {
  std::lock_guard<std::mutex> lock(mu_);
  push(histories_, s, std::move(o));
}
void FakeMarketData::script_download(const std::string& s, Outcome<PriceTable> o) {
  std::lock_guard<std::mutex> lock(mu_);
  push(downloads_, s, std::move(o));
}
void FakeMarketData::script_splits(const std::string& s, Outcome<SplitSeries> o) {
  std::lock_guard<std::mutex> lock(mu_);
  push(splits_, s, std::move(o));
}
void FakeMarketData::script_distributions(const std::string& s,
                                          Outcome<marketdata::Distributions> o) {
  std::lock_guard<std::mutex> lock(mu_);
  push(distributions_, s, std::move(o));
}
void FakeMarketData::script_info(const std::string& s, Outcome<json::Object> o) {
  std::lock_guard<std::mutex> lock(mu_);
  push(infos_, s, std::move(o));
}
void FakeMarketData::script_fund_overview(const std::string& s, Outcome<json::Value> o) {
  std::lock_guard<std::mutex> lock(mu_);
  push(overviews_, s, std::move(o));
}
void FakeMarketData::script_fund_breakdown(const std::string& s, Outcome<json::Value> o) {
  std::lock_guard<std::mutex> lock(mu_);
  push(breakdowns_, s, std::move(o));
}
void FakeMarketData::script_search(const std::string& query,
                                   Outcome<std::vector<marketdata::SearchMatch>> o) {
  std::lock_guard<std::mutex> lock(mu_);
  push(searches_, query, std::move(o));
}
void FakeMarketData::set_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  hook_ = std::move(hook);
}

void FakeMarketData::set_newest_first(bool newest_first) {
  std::lock_guard<std::mutex> lock(mu_);
  newest_first_ = newest_first;
}

std::size_t FakeMarketData::peak_in_flight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_in_flight_;
}

std::vector<std::string> FakeMarketData::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::size_t FakeMarketData::count(const std::string& prefix) const {
  std::size_t n = 0;
  // rfind() from position 0 matches only at the start of the text. A prefix of "quote" also counts
  // the "quotes ..." calls of quick_quotes(), and "open A" counts "open AAPL"; a trailing space
  // tells the first two apart.
  for (const auto& c : calls()) n += c.rfind(prefix, 0) == 0;
  return n;
}

std::vector<DownloadOptions> FakeMarketData::download_options() const {
  std::lock_guard<std::mutex> lock(mu_);
  return download_options_;
}

void FakeMarketData::record(const std::string& call) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    // Copied so that set_hook() may replace the hook while another thread is still running the old
    // one.
    hook = hook_;
  }
  if (hook) hook(call);  // outside the lock: a hook may block
}

template <typename T>
T FakeMarketData::next(Scripts<T>& scripts, const std::string& key, const std::string& call) {
  // Comes before the script is touched: when the hook throws, the call is logged but no outcome is
  // used up. Concurrent calls for one key may take outcomes in another order than they were
  // logged.
  record(call);
  Outcome<T> outcome;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = scripts.find(key);
    if (it == scripts.end() || it->second.empty()) return T{};
    // Copied, not moved, because the last outcome stays in the queue: with A and B scripted, three
    // calls give A, B, B.
    outcome = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
  }
  if (auto* failure = std::get_if<Failure>(&outcome)) throw *failure;
  return std::get<T>(std::move(outcome));
}

std::unique_ptr<marketdata::SecurityHandle> FakeMarketData::open(const std::string& symbol) {
  record("open " + symbol);
  return std::make_unique<FakeHandle>(*this, symbol);
}

std::unique_ptr<marketdata::QuoteBatch> FakeMarketData::quote_batch() {
  return std::make_unique<FakeBatch<QuickQuote>>(
      *this, [](FakeMarketData& fake, const std::string& symbol) { return fake.open(symbol)->quick_quote(); });
}

void FakeMarketData::answer_together(const std::string& symbol, QuickQuote q) {
  std::lock_guard<std::mutex> lock(mu_);
  // A second quote for the same symbol replaces the first; unlike a script, nothing queues up and
  // nothing is used up.
  together_.insert_or_assign(symbol, std::move(q));
}

// Gives one entry for each symbol in the order asked, nullopt where answer_together() set none.
// `concurrency` shows only in the recorded text.
std::vector<std::optional<QuickQuote>> FakeMarketData::quick_quotes(
    const std::vector<std::string>& symbols, std::size_t concurrency) {
  std::string call = "quotes ";
  for (std::size_t i = 0; i < symbols.size(); ++i) call += (i ? "," : "") + symbols[i];
  record(call + " concurrency=" + std::to_string(concurrency));
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::optional<QuickQuote>> out;
  for (const std::string& symbol : symbols) {
    const auto it = together_.find(symbol);
    out.push_back(it == together_.end() ? std::nullopt : std::optional<QuickQuote>(it->second));
  }
  return out;
}

std::unique_ptr<marketdata::DistributionsBatch> FakeMarketData::distributions_batch() {
  return std::make_unique<FakeBatch<marketdata::Distributions>>(
      *this, [](FakeMarketData& fake, const std::string& symbol) {
        return fake.next(fake.distributions_, symbol, "distributions " + symbol);
      });
}

PriceTable FakeMarketData::download(const std::vector<std::string>& symbols,
                                    const DownloadOptions& o) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored before the call is recorded, so the options are kept even when the hook or the
    // scripted outcome throws.
    download_options_.push_back(o);
  }
  const std::string key = join(symbols);
  return next(downloads_, key, "download " + key + " start=" + opt(o.start) + " end=" + opt(o.end));
}

void FakeMarketData::expect_splits(const std::string& symbol, const HistoryOptions& o) {
  record("expect splits " + symbol + " start=" + opt(o.start) + " end=" + opt(o.end));
}

void FakeMarketData::forget_splits(const std::string& symbol) { record("forget splits " + symbol); }

std::vector<marketdata::SearchMatch> FakeMarketData::search(const std::string& query, std::size_t limit) {
  // The script is found by the query alone; `limit` goes into the recorded text and does not
  // shorten the scripted matches.
  return next(searches_, query, "search " + query + " limit=" + std::to_string(limit));
}

void FakeMarketData::set_cache_location(const std::string& folder) { record("cache " + folder); }

}  // namespace mds::testing
