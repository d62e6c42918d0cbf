// The one interface through which the service reaches market data.
//
// Thread safety: a MarketData object is safe for concurrent use from many
// threads (bulk profiles call it from up to 20 workers at once). A
// SecurityHandle belongs to the thread that opened it and serves one lookup;
// a QuoteBatch or DistributionsBatch to the thread that made it.
//
// Every operation reports failure by throwing mds::Failure with a kind
// (RateLimit for throttling, NotFound, Network, BadReply, ...) and a message.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "json/value.h"
#include "marketdata/clock.h"
#include "marketdata/price_table.h"

namespace mds::marketdata {

// The light-weight quote of one security.
struct QuickQuote {
  std::optional<double> last_price;
  std::optional<std::string> currency;  // nullopt when absent or null
  std::optional<double> previous_close;
};

// Options of a daily price table. Dates are YYYY-MM-DD in the exchange's
// zone: start inclusive, end exclusive; absent start means the whole history,
// absent end up to the latest bar.
struct HistoryOptions {
  std::optional<std::string> start;
  std::optional<std::string> end;
  std::string interval = "1d";
  bool event_columns = false;    // dividend and split columns in the table
  bool auto_adjust = false;      // client-side price adjustment
  bool back_adjust = false;
  // Repair of bad daily prices from evidence in the same answer (one-symbol
  // daily tables only; a table of several symbols is never repaired). Off:
  // Yahoo's values with only the merge of repeated days.
  bool repair = true;
  bool keep_empty_rows = false;  // keep rows whose values are all missing
};

// Options of a table download for one or several symbols.
struct DownloadOptions : HistoryOptions {
  bool parallel_fetch = false;           // the client may fetch the symbols side by side
  std::optional<bool> two_level_labels;  // true: (field, symbol) labels
};

// The client's object for one symbol, opened afresh for every lookup.
class SecurityHandle {
 public:
  virtual ~SecurityHandle() = default;

  virtual const std::string& symbol() const = 0;
  // Last price, currency and previous close.
  virtual QuickQuote quick_quote() = 0;
  // The daily price table of this security (one-level labels).
  virtual PriceTable history(const HistoryOptions& options) = 0;
  // The complete split series, oldest first; empty when there are none.
  virtual SplitSeries splits() = 0;
  // The full security information: "longName", "shortName", "quoteType",
  // "sector", "country", "marketCap", "category", expense ratios...; any key
  // may be absent.
  virtual json::Object info() = 0;
  // The fund overview ("categoryName", ...); null for securities that are not
  // funds. May throw.
  virtual json::Value fund_overview() = 0;
  // The fund's asset-class breakdown in percent ("stockPosition",
  // "bondPosition", "cashPosition", ...); null when there is none. May throw.
  virtual json::Value fund_breakdown() = 0;
};

// How one lookup of a LookupBatch ended: its value, or the failure that the
// lookup on its own would have thrown for it.
template <typename T>
struct LookupOutcome {
  std::size_t tag = 0;         // the tag it was started with
  T value{};                   // when it succeeded
  std::exception_ptr failure;  // null when it succeeded
};

// Lookups of many symbols side by side: the caller starts lookups and takes
// each outcome as it ends. Lookups still running when the batch is
// destroyed are abandoned.
template <typename T>
class LookupBatch {
 public:
  virtual ~LookupBatch() = default;
  // Starts the lookup of `symbol`, used exactly as given, at once. `tag`
  // names it in its outcome and must not be that of a lookup still running.
  virtual void start(const std::string& symbol, std::size_t tag) = 0;
  // Waits until one of the lookups started and not yet taken ends, and takes
  // its outcome (the first to end first). Throws Failure when none is left.
  virtual LookupOutcome<T> next() = 0;
};

// One distribution of a security: its ex-date (YYYY-MM-DD in the exchange's
// zone) and its amount per share in the chart's currency, on today's split
// basis like the close.
struct Distribution {
  std::string date;
  double amount;
};

// The complete dividend and capital-gain history of one security, each list
// in date order and as Yahoo gives it (no amount dropped); currency as Yahoo
// writes it ("GBp" stays "GBp"), nullopt when it gives none.
struct Distributions {
  std::optional<std::string> currency;
  std::vector<Distribution> dividends;
  std::vector<Distribution> capital_gains;
};

// Quick quotes side by side: each lookup costs what
// SecurityHandle::quick_quote() costs and fails as it would.
using QuoteOutcome = LookupOutcome<QuickQuote>;
using QuoteBatch = LookupBatch<QuickQuote>;
// Distribution histories side by side: a symbol Yahoo does not know ends
// with empty lists.
using DistributionsOutcome = LookupOutcome<Distributions>;
using DistributionsBatch = LookupBatch<Distributions>;

// One security that a symbol search found.
struct SearchMatch {
  std::string symbol;
  std::optional<std::string> name;      // trimmed; nullopt when Yahoo gives none
  std::optional<std::string> type;      // upper case: "EQUITY", "ETF", "MUTUALFUND", ...
  std::optional<std::string> exchange;  // the exchange's display name ("NASDAQ")
};

class MarketData {
 public:
  virtual ~MarketData() = default;

  // Opens a handle for `symbol`, used exactly as given.
  virtual std::unique_ptr<SecurityHandle> open(const std::string& symbol) = 0;
  // A new batch for quick quotes side by side; it holds nothing but the
  // lookups running, so its memory does not grow with the symbols it serves.
  virtual std::unique_ptr<QuoteBatch> quote_batch() = 0;
  // The quick quotes of `symbols` asked for together, in as few requests as
  // the source allows, at most `concurrency` of them at once. One entry per
  // symbol, in order: its quote, exactly what a handle's quick_quote() would
  // give, or nullopt where the caller must look the symbol up on its own (a
  // symbol that such a request cannot answer exactly, or every symbol of a
  // request that failed). Never throws for a failure of the source. The
  // default answers none.
  virtual std::vector<std::optional<QuickQuote>> quick_quotes(
      const std::vector<std::string>& symbols, std::size_t /*concurrency*/) {
    return std::vector<std::optional<QuickQuote>>(symbols.size());
  }
  // A new batch for distribution histories side by side.
  virtual std::unique_ptr<DistributionsBatch> distributions_batch() = 0;
  // One table for all `symbols`: one-level labels for one symbol unless
  // options.two_level_labels asks for two; (field, symbol) labels otherwise.
  virtual PriceTable download(const std::vector<std::string>& symbols,
                              const DownloadOptions& options) = 0;
  // Says that the split series of `symbol` will be read (through a handle's
  // splits()) once a price history with `options` is done: a client may start
  // fetching it now, side by side with the prices. The default does nothing.
  virtual void expect_splits(const std::string& /*symbol*/, const HistoryOptions& /*options*/) {}
  // Says that the request that expected the split series of `symbol` has
  // ended, however it ended: whatever was fetched or kept for it and not yet
  // read is let go. The default does nothing.
  virtual void forget_splits(const std::string& /*symbol*/) {}
  // The securities that a search for `query` (text a person would type: a
  // symbol, a name, an identifier) finds, best first, at most `limit`. When
  // the search finds nothing and `query` has the shape of a symbol, the
  // symbol's own price data may be asked instead. Empty when nothing is
  // found. The default throws Failure(kUnsupported).
  virtual std::vector<SearchMatch> search(const std::string& /*query*/, std::size_t /*limit*/) {
    throw Failure(FailureKind::Unsupported, "symbol search is not offered by this client");
  }
  // Says that the host's next request begins: a lookup repeated from here on
  // is the host's new question, not a retry within the request before. The
  // default does nothing.
  virtual void begin_request() {}
  // Where the client keeps its persistent state (a folder that exists).
  virtual void set_cache_location(const std::string& folder) = 0;
  // Fixed waits and jitter of the service and of the client go through here.
  virtual Clock& clock() = 0;
  // What the client has seen since it started (counters, pace, identity),
  // for the diagnostics method; an empty object when it keeps none.
  virtual json::Value diagnostics() { return json::Object{}; }
};

}  // namespace mds::marketdata
