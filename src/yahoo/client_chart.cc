// Daily price tables and split series from Yahoo's chart answers.
#include <algorithm>

#include "base/failure.h"
#include "yahoo/chart_table.h"
#include "yahoo/client.h"
#include "yahoo/download_schedule.h"
#include "yahoo/reply.h"

namespace mds::yahoo {
namespace {

// Chart requests of one download that run at once.
constexpr std::size_t kMaxInFlight = 8;
// Retries of a throttled symbol inside one download.
constexpr int kThrottleRetries = 4;
// How long a remembered split series may be handed out: long enough for the
// split lookup that follows a full-history fetch in the same request, far
// too short to carry a series into a later session of requests.
constexpr marketdata::Seconds kSplitsKeptFor{30};

void refuse_unsupported(const HistoryOptions& options) {
  if (options.auto_adjust || options.back_adjust) {
    throw Failure(FailureKind::Unsupported,
                  "price adjustment by the client is not supported: read 'Adj Close'");
  }
  if (options.event_columns) {
    throw Failure(FailureKind::Unsupported,
                  "dividend and split columns are not supported: read the split series");
  }
}

std::vector<std::string> distinct(const std::vector<std::string>& symbols) {
  std::vector<std::string> out;
  for (const std::string& s : symbols) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

// Bad prices are repaired in daily bars only.
bool repairs(const HistoryOptions& options) { return options.repair && options.interval == "1d"; }

}  // namespace

PriceTable YahooHandle::history(const HistoryOptions& options) {
  refuse_unsupported(options);
  const DayWindow window = day_window(options);
  if (window.empty()) return {};
  // The whole history carries every split: the split lookup that follows
  // is answered from it.
  const bool whole = window.whole_history();
  const bool repair = repairs(options);
  Chart chart;
  try {
    chart = client_.chart(
        symbol_, chart_query(window, options.interval, whole, client_.clock().now(), repair));
  } catch (const Failure& failure) {
    if (failure.kind() != FailureKind::NotFound) throw;  // else: no prices
    if (whole) client_.remember_splits(symbol_, {});
    return {};
  }
  if (whole) client_.remember_splits(symbol_, split_series(chart));
  if (repair) return repaired_daily_table(chart, window, options.keep_empty_rows);
  return one_symbol_table(daily_bars(chart, window, options.keep_empty_rows));
}

SplitSeries YahooHandle::splits() {
  try {
    if (std::optional<SplitSeries> kept = client_.take_splits(symbol_)) return std::move(*kept);
    return split_series(
        client_.chart(symbol_, splits_query(client_.clock().now()), kSmallChartMaxBody));
  } catch (const Failure& failure) {
    if (failure.kind() != FailureKind::NotFound) throw;
    return {};  // a symbol Yahoo does not know has no splits
  }
}

void YahooClient::expect_splits(const std::string& symbol, const HistoryOptions& options) {
  if (day_window(options).whole_history()) return;  // its answer carries the splits
  auto pending = std::make_unique<net::HttpMulti>(http_);
  pending->start(chart_request(symbol, splits_query(clock_.now()), kSmallChartMaxBody), 0);
  std::lock_guard<std::mutex> lock(mu_);
  recent_splits_[symbol] = RememberedSplits{.splits = {},
                                            .pending = std::move(pending),
                                            .at = clock_.monotonic()};
}

void YahooClient::forget_splits(const std::string& symbol) {
  RememberedSplits dropped;  // its request is abandoned outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = recent_splits_.find(symbol);
  if (it == recent_splits_.end()) return;
  dropped = std::move(it->second);
  recent_splits_.erase(it);
}

PriceTable YahooClient::download(const std::vector<std::string>& requested,
                                 const DownloadOptions& options) {
  refuse_unsupported(options);
  const std::vector<std::string> symbols = distinct(requested);
  const DayWindow window = day_window(options);
  if (symbols.empty() || window.empty()) return {};
  for (const std::string& symbol : symbols) symbol_segment(symbol);  // refused before any is sent
  const bool remember = symbols.size() == 1 && window.whole_history();
  // Only a one-symbol table is repaired: it alone can carry the report.
  const bool one_table = symbols.size() == 1 && !options.two_level_labels.value_or(false);
  const bool repair = one_table && repairs(options);
  const std::string query = chart_query(window, options.interval, remember, clock_.now(), repair);
  PriceTable repaired;

  // One chart request per symbol, side by side on the HTTP engine; each answer is
  // reduced to its bars as soon as it arrives.
  std::vector<DailyBars> bars(symbols.size());
  DownloadSchedule schedule(symbols.size(), kMaxInFlight, kThrottleRetries);
  net::HttpMulti transfers(http_);
  while (!schedule.done()) {
    if (std::optional<Seconds> pause = schedule.take_pause(clock_)) clock_.sleep_for(*pause);
    while (std::optional<std::size_t> next = schedule.next_start()) {
      transfers.start(chart_request(symbols[*next], query), *next);
    }
    auto [index, outcome] = transfers.next_outcome();
    const std::string what = "chart of " + symbols[index];
    // Held back unsent by the pacer for throttling, a symbol is retried as
    // if Yahoo had throttled it; any other failure of the transfer ends the
    // download, naming the symbol.
    const Failure* unsent = std::get_if<Failure>(&outcome);
    if (unsent && unsent->kind() != FailureKind::RateLimit) throw about(what, *unsent);
    std::optional<Failure> failure =
        unsent ? *unsent : reply_failure(std::get<net::HttpResponse>(outcome), what);
    if (failure && failure->kind() == FailureKind::RateLimit) {
      if (!schedule.throttled(index, clock_)) throw about(what, *failure);
      continue;
    }
    const net::HttpResponse& response = std::get<net::HttpResponse>(outcome);
    schedule.finished(index);
    Chart chart;
    try {
      if (failure) throw *failure;
      chart = decode_chart(response.body, symbols[index]);
    } catch (const Failure& failure) {
      if (failure.kind() != FailureKind::NotFound) throw about(what, failure);
      if (remember) remember_splits(symbols[index], {});
      continue;  // no prices: the symbol is absent from the table
    }
    if (remember) remember_splits(symbols[index], split_series(chart));
    if (repair) {
      repaired = repaired_daily_table(chart, window, options.keep_empty_rows);
    } else {
      bars[index] = daily_bars(chart, window, options.keep_empty_rows);
    }
  }

  if (repair) return repaired;
  if (one_table) return one_symbol_table(std::move(bars.front()));
  return merged_table(symbols, bars);
}

void YahooClient::remember_splits(const std::string& symbol, SplitSeries splits) {
  std::lock_guard<std::mutex> lock(mu_);
  recent_splits_[symbol] = RememberedSplits{
      .splits = std::move(splits), .pending = nullptr, .at = clock_.monotonic()};
}

std::optional<SplitSeries> YahooClient::take_splits(const std::string& symbol) {
  RememberedSplits kept;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const double now = clock_.monotonic();
    // A split request nobody took any more is abandoned with its entry.
    std::erase_if(recent_splits_, [&](const auto& entry) {
      return marketdata::Seconds(now - entry.second.at) > kSplitsKeptFor;
    });
    auto it = recent_splits_.find(symbol);
    if (it == recent_splits_.end()) return std::nullopt;
    kept = std::move(it->second);
    recent_splits_.erase(it);
  }
  if (!kept.pending) return std::move(kept.splits);
  net::HttpResponse response = kept.pending->next().second;
  check_reply(response, "chart of " + symbol);
  return split_series(decode_chart(response.body, symbol));
}

}  // namespace mds::yahoo
