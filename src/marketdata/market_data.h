// The one interface through which the service reaches market data.
//
// Thread safety: a MarketData object is safe for concurrent use from many
// threads (bulk profiles call it from up to 20 workers at once). A
// SecurityHandle belongs to the thread that opened it and serves one lookup.
//
// Every operation reports failure by throwing mds::Failure with a kind
// (RateLimit for throttling, NotFound, Network, BadReply, ...) and a message.
#pragma once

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

class MarketData {
 public:
  virtual ~MarketData() = default;

  // Opens a handle for `symbol`, used exactly as given.
  virtual std::unique_ptr<SecurityHandle> open(const std::string& symbol) = 0;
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
  // Where the client keeps its persistent state (a folder that exists).
  virtual void set_cache_location(const std::string& folder) = 0;
  // Fixed waits and jitter of the service and of the client go through here.
  virtual Clock& clock() = 0;
  // What the client has seen since it started (counters, pace, identity),
  // for the diagnostics method; an empty object when it keeps none.
  virtual json::Value diagnostics() { return json::Object{}; }
};

}  // namespace mds::marketdata
