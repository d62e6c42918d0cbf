#include "prices/history.h"

#include "base/failure.h"
#include "base/params.h"
#include "base/text.h"
#include "json/writer.h"
#include "prices/price_rows.h"
#include "prices/splits.h"

namespace mds::prices {

using marketdata::DownloadOptions;
using marketdata::HistoryOptions;
using marketdata::PriceTable;

namespace {

// Tells the client, when a history request ends, that its split series is
// no longer expected.
class ForgetSplits {
 public:
  ForgetSplits(marketdata::MarketData& client, const std::string& symbol)
      : client_(client), symbol_(symbol) {}
  ~ForgetSplits() { client_.forget_splits(symbol_); }
  ForgetSplits(const ForgetSplits&) = delete;
  ForgetSplits& operator=(const ForgetSplits&) = delete;

 private:
  marketdata::MarketData& client_;
  const std::string& symbol_;
};

// Daily bars, unadjusted by the client so that the table holds Yahoo's
// "Close" and "Adj Close" side by side; no dividend or split columns; rows
// without any value left out.
HistoryOptions daily_options(const OptionalDate& start, const OptionalDate& end, bool adjust,
                             bool repair) {
  HistoryOptions o;
  o.start = start;
  o.end = end;
  o.interval = "1d";
  o.event_columns = false;
  o.auto_adjust = adjust;
  o.back_adjust = false;
  o.repair = repair;
  o.keep_empty_rows = false;
  return o;
}

PriceTable download_with_fallback(marketdata::MarketData& client,
                                  const std::vector<std::string>& symbols,
                                  DownloadOptions options) {
  try {
    return client.download(symbols, options);
  } catch (const Failure& failure) {
    // A client that does not know the label-shape option refuses it as
    // unsupported; it is asked again without it.
    if (failure.kind() != FailureKind::Unsupported) throw;
  }
  options.two_level_labels.reset();
  return client.download(symbols, options);
}

// What the client's repair changed, one run per object; empty when nothing.
json::Array repaired_runs(const std::vector<marketdata::RepairedRun>& runs) {
  json::Array out;
  out.reserve(runs.size());
  for (const marketdata::RepairedRun& r : runs) {
    json::Object run;
    run.reserve(5);
    run.emplace_back("from", r.from);
    run.emplace_back("to", r.to);
    run.emplace_back("kind", r.kind);
    run.emplace_back("factor", r.factor);
    run.emplace_back("rows", r.rows);
    out.emplace_back(std::move(run));
  }
  return out;
}

json::Array suspect_days(const std::vector<marketdata::SuspectDay>& days) {
  json::Array out;
  out.reserve(days.size());
  for (const marketdata::SuspectDay& d : days) {
    json::Object day;
    day.reserve(2);
    day.emplace_back("date", d.date);
    day.emplace_back("kind", d.kind);
    out.emplace_back(std::move(day));
  }
  return out;
}

// `repaired` and `suspect` follow "hasAdjustedClose" only when not empty, so
// that a clean series answers as without repair.
json::Value history_result(const std::string& ticker, RowsResult rows, json::Array splits,
                           const char* source, json::Array repaired = {},
                           json::Array suspect = {}) {
  // Built member by member: an initializer list would copy the rows.
  json::Object result;
  result.reserve(8);
  result.emplace_back("ticker", ticker);
  result.emplace_back("rows", std::move(rows.rows));
  result.emplace_back("skipped", rows.skipped);
  result.emplace_back("splits", std::move(splits));
  result.emplace_back("source", source);
  result.emplace_back("hasAdjustedClose", rows.has_adjusted);
  if (!repaired.empty()) result.emplace_back("repaired", std::move(repaired));
  if (!suspect.empty()) result.emplace_back("suspect", std::move(suspect));
  return result;
}

// "fromByTicker" (symbol -> first day); absent or empty means none. Every
// value is a date read as "from" is (null or empty text: no first day),
// whether or not its symbol is asked for: a bad one fails the request
// naming its key.
const json::Object* first_days_param(const json::Value& params) {
  const json::Value* v = params::optional(params, "fromByTicker");
  if (v == nullptr || params::is_empty(*v)) return nullptr;
  if (!v->is_object()) {
    throw Failure(FailureKind::BadParam, "'fromByTicker' must be an object mapping symbols to dates");
  }
  for (const auto& [symbol, day] : v->as_object()) params::date_value(day, "fromByTicker." + symbol);
  return &v->as_object();
}

// The first day that the checked "fromByTicker" gives `symbol`, if any.
std::optional<std::string> first_day(const json::Object* from_by_ticker,
                                     const std::string& symbol) {
  const json::Value* v = from_by_ticker ? json::find(*from_by_ticker, symbol) : nullptr;
  if (v == nullptr) return std::nullopt;
  return params::date_value(*v, "fromByTicker." + symbol);
}

// Whether the window [from, to) holds no day: both sides given and "to" not
// after "from" (dates YYYY-MM-DD order as text). Such a window is answered
// without asking for prices: every path would come back empty, and only
// after its retries.
bool empty_window(const OptionalDate& from, const OptionalDate& to) {
  return from && to && *to <= *from;
}

// "repair": true (also when absent or null) or false.
bool repair_param(const json::Value& params) {
  const json::Value* v = params::optional(params, "repair");
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_bool()) {
    throw Failure(FailureKind::BadParam, "'repair' must be true or false, not " + params::shown(*v));
  }
  return v->as_bool();
}

}  // namespace

PriceTable _download_history(marketdata::MarketData& client, const std::string& symbol,
                             const OptionalDate& start, const OptionalDate& end, bool adjust,
                             bool repair) {
  DownloadOptions options;
  static_cast<HistoryOptions&>(options) = daily_options(start, end, adjust, repair);
  options.parallel_fetch = false;
  options.two_level_labels = false;
  return _single_ticker_columns(download_with_fallback(client, {symbol}, options), symbol);
}

PriceTable _download_history_many(marketdata::MarketData& client,
                                  const std::vector<std::string>& symbols,
                                  const OptionalDate& start, const OptionalDate& end, bool adjust) {
  DownloadOptions options;
  static_cast<HistoryOptions&>(options) = daily_options(start, end, adjust, false);
  options.parallel_fetch = true;
  options.two_level_labels = true;
  return download_with_fallback(client, symbols, options);
}

PriceTable _ticker_history(marketdata::SecurityHandle& handle, const OptionalDate& start,
                           const OptionalDate& end, bool adjust, bool repair) {
  return handle.history(daily_options(start, end, adjust, repair));
}

FetchedHistory _fetch_history(marketdata::MarketData& client, const std::string& symbol,
                              const OptionalDate& start, const OptionalDate& end, bool adjust,
                              bool repair) {
  // With the Yahoo client both paths send the same chart request (one symbol,
  // the same days, events and repair): "ticker" is two more tries of what
  // "download" asked, and the source named is the path that got the rows.
  for (const char* source : {"download", "ticker"}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      PriceTable table = std::string_view(source) == "download"
                             ? _download_history(client, symbol, start, end, adjust, repair)
                             : _ticker_history(*client.open(symbol), start, end, adjust, repair);
      if (!table.empty()) return FetchedHistory{.source = source, .table = std::move(table)};
      if (attempt == 0) client.clock().sleep_for(kAttemptWait);
    }
  }
  return FetchedHistory{.source = std::nullopt, .table = {}};
}

json::Value history(marketdata::MarketData& client, const json::Value& params) {
  const std::string& ticker = params::required_text(params, "ticker");
  const OptionalDate from = params::optional_date(params, "from");
  const OptionalDate to = params::optional_date(params, "to");
  const bool repair = repair_param(params);

  // The split history does not depend on the prices: the client may fetch it
  // side by side with them. Whatever it fetched is let go when this request
  // ends, also when it fails before the split lookup.
  client.expect_splits(ticker, daily_options(from, to, false, repair));
  const ForgetSplits forget{client, ticker};
  // A window without a day gets no rows, as a history that every path gave
  // empty, at once.
  const bool no_days = empty_window(from, to);
  FetchedHistory fetched = no_days ? FetchedHistory{.source = "ticker", .table = {}}
                                   : _fetch_history(client, ticker, from, to, false, repair);
  if (!no_days && (!fetched.source || fetched.table.rows() == 0)) {
    // One last direct attempt.
    fetched.table = _ticker_history(*client.open(ticker), from, to, false, repair);
    fetched.source = "ticker";
  }
  RowsResult rows = _rows_from_frames(ticker, fetched.table, std::nullopt);
  json::Array splits = _fetch_splits(client, ticker);
  return history_result(ticker, std::move(rows), std::move(splits), fetched.source->c_str(),
                        repaired_runs(fetched.table.repaired), suspect_days(fetched.table.suspect));
}

json::Value history_bulk(marketdata::MarketData& client, const json::Value& params) {
  // Every param is checked before anything is answered, an empty list too.
  const std::vector<std::string> tickers = _clean_tickers(params);
  const json::Object* from_by_ticker = first_days_param(params);
  OptionalDate start = params::optional_date(params, "from");
  const OptionalDate end = params::optional_date(params, "to");
  if (tickers.empty()) return _tickers_and_results(tickers, {});

  std::vector<std::optional<std::string>> firsts;
  firsts.reserve(tickers.size());
  for (const std::string& t : tickers) firsts.push_back(first_day(from_by_ticker, t));

  // The download starts at "from", else at the earliest first day asked for.
  if (!start) {
    for (const auto& first : firsts) {
      if (first && (!start || *first < *start)) start = first;
    }
  }

  // An empty window answers every symbol with no rows, without a download.
  const PriceTable table = empty_window(start, end)
                               ? PriceTable{}
                               : _download_history_many(client, tickers, start, end, false);
  json::Object results;
  for (std::size_t i = 0; i < tickers.size(); ++i) {
    const std::optional<std::string_view> from_date =
        firsts[i] ? std::optional<std::string_view>(*firsts[i]) : std::nullopt;
    json::set(results, tickers[i],
              history_result(tickers[i], _rows_from_frames(tickers[i], table, from_date),
                             json::Array{}, "download_bulk"));
  }
  return _tickers_and_results(tickers, std::move(results));
}

}  // namespace mds::prices
