#include "prices/history.h"

#include "json/writer.h"
#include "base/failure.h"
#include "base/params.h"
#include "base/text.h"
#include "prices/price_rows.h"
#include "prices/splits.h"

namespace mds::prices {

using marketdata::DownloadOptions;
using marketdata::HistoryOptions;
using marketdata::PriceTable;

namespace {

// Daily bars, unadjusted by the client so that the table holds Yahoo's
// "Close" and "Adj Close" side by side; no dividend or split columns; rows
// without any value left out.
HistoryOptions daily_options(const OptionalDate& start, const OptionalDate& end, bool adjust) {
  HistoryOptions o;
  o.start = start;
  o.end = end;
  o.interval = "1d";
  o.event_columns = false;
  o.auto_adjust = adjust;
  o.back_adjust = false;
  o.repair = true;
  o.keep_empty_rows = false;
  return o;
}

PriceTable download_with_fallback(marketdata::MarketData& client,
                                  const std::vector<std::string>& symbols,
                                  DownloadOptions options) {
  try {
    return client.download(symbols, options);
  } catch (const Failure& failure) {
    // A client that does not know the label-shape option refuses it as a bad
    // argument; it is asked again without it.
    if (failure.kind() != FailureKind::Unsupported) throw;
  }
  options.two_level_labels.reset();
  return client.download(symbols, options);
}

json::Value history_result(const std::string& ticker, RowsResult rows, json::Array splits,
                           const char* source) {
  // Built member by member: an initializer list would copy the rows.
  json::Object result;
  result.reserve(6);
  result.emplace_back("ticker", ticker);
  result.emplace_back("rows", std::move(rows.rows));
  result.emplace_back("skipped", rows.skipped);
  result.emplace_back("splits", std::move(splits));
  result.emplace_back("source", source);
  result.emplace_back("hasAdjustedClose", rows.has_adjusted);
  return result;
}

// The first day that "fromByTicker" gives `symbol`; absent, null or empty
// text means none.
std::optional<std::string> first_day(const json::Object& from_by_ticker,
                                     const std::string& symbol) {
  const json::Value* v = json::find(from_by_ticker, symbol);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    throw Failure(FailureKind::BadParam, "'fromByTicker' must map symbols to dates: " + symbol + " maps to " +
                                 params::json_text(*v));
  }
  if (v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

}  // namespace

PriceTable _download_history(marketdata::MarketData& client, const std::string& symbol,
                             const OptionalDate& start, const OptionalDate& end, bool adjust) {
  DownloadOptions options;
  static_cast<HistoryOptions&>(options) = daily_options(start, end, adjust);
  options.repair = true;
  options.parallel_fetch = false;
  options.two_level_labels = false;
  return _single_ticker_columns(download_with_fallback(client, {symbol}, options), symbol);
}

PriceTable _download_history_many(marketdata::MarketData& client,
                                  const std::vector<std::string>& symbols,
                                  const OptionalDate& start, const OptionalDate& end, bool adjust) {
  DownloadOptions options;
  static_cast<HistoryOptions&>(options) = daily_options(start, end, adjust);
  options.repair = false;
  options.parallel_fetch = true;
  options.two_level_labels = true;
  return download_with_fallback(client, symbols, options);
}

PriceTable _ticker_history(marketdata::SecurityHandle& handle, const OptionalDate& start,
                           const OptionalDate& end, bool adjust) {
  return handle.history(daily_options(start, end, adjust));
}

FetchedHistory _fetch_history(marketdata::MarketData& client, const std::string& symbol,
                              const OptionalDate& start, const OptionalDate& end, bool adjust) {
  for (const char* source : {"download", "ticker"}) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      PriceTable table = std::string_view(source) == "download"
                             ? _download_history(client, symbol, start, end, adjust)
                             : _ticker_history(*client.open(symbol), start, end, adjust);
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

  // The split history does not depend on the prices: the client may fetch it
  // side by side with them.
  client.expect_splits(ticker, daily_options(from, to, false));
  FetchedHistory fetched = _fetch_history(client, ticker, from, to, false);
  if (!fetched.source || fetched.table.rows() == 0) {
    // One last direct attempt.
    fetched.table = _ticker_history(*client.open(ticker), from, to, false);
    fetched.source = "ticker";
  }
  RowsResult rows = _rows_from_frames(ticker, fetched.table, std::nullopt);
  json::Array splits = _fetch_splits(client, ticker);
  return history_result(ticker, std::move(rows), std::move(splits), fetched.source->c_str());
}

json::Value history_bulk(marketdata::MarketData& client, const json::Value& params) {
  const std::vector<std::string> tickers = _clean_tickers(params);
  if (tickers.empty()) return _tickers_and_results(tickers, {});

  json::Object from_by_ticker;
  if (const json::Value* v = params::optional(params, "fromByTicker"); v && !params::is_empty(*v)) {
    if (!v->is_object())
      throw Failure(FailureKind::BadParam, "'fromByTicker' must be an object mapping symbols to dates");
    from_by_ticker = v->as_object();
  }
  std::vector<std::optional<std::string>> firsts;
  firsts.reserve(tickers.size());
  for (const std::string& t : tickers) firsts.push_back(first_day(from_by_ticker, t));

  // The download starts at "from", else at the earliest first day asked for.
  OptionalDate start = params::optional_date(params, "from");
  const OptionalDate end = params::optional_date(params, "to");
  if (!start) {
    for (const auto& first : firsts) {
      if (first && (!start || *first < *start)) start = first;
    }
    if (start && !is_date(*start)) {
      throw Failure(FailureKind::BadParam,
                    "'fromByTicker' must map symbols to dates YYYY-MM-DD, not '" + *start + "'");
    }
  }

  const PriceTable table = _download_history_many(client, tickers, start, end, false);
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
