/*
 * Turns the JSON text of a chart answer into a Chart that owns all its data. decode_chart checks
 * the outer structure first, then copies the meta, the time stamps, the price arrays and the
 * events, in that order. The number of time stamps sets the length that each price array must
 * have. Small helpers turn simdjson's error codes into empty optionals, so optional fields drop
 * out quietly, while damage to the bars goes through malformed() and ends the decoding.
 */
#include "yahoo/chart.h"

#include <simdjson.h>

#include "base/failure.h"
#include "json/parser.h"
#include "marketdata/price_table.h"
#include "yahoo/reply.h"

namespace mds::yahoo {
namespace {

namespace dom = simdjson::dom;
using marketdata::kMissing;

// A number of any JSON form as a double; nullopt for null, absent or other types.
std::optional<double> number(dom::element e) {
  // simdjson's get() returns an error code that is zero on success, so `!` in front of it means
  // the value was read.
  double d;
  if (!e.get_double().get(d)) return d;
  std::int64_t i;
  if (!e.get_int64().get(i)) return static_cast<double>(i);
  std::uint64_t u;
  if (!e.get_uint64().get(u)) return static_cast<double>(u);
  return std::nullopt;
}

// A Unix time in seconds, when the number is one in the plausible range.
std::optional<std::int64_t> seconds(std::optional<double> n) {
  if (!n || !(*n >= kEarliestTime && *n <= kLatestTime)) return std::nullopt;  // also refuses NaN
  // The range check has to come first, since converting a double that does not fit the integer is
  // undefined. A fraction is dropped: 86400.9 becomes 86400.
  return static_cast<std::int64_t>(*n);
}

std::optional<double> number_at(dom::object o, std::string_view key) {
  dom::element e;
  if (o.at_key(key).get(e)) return std::nullopt;
  return number(e);
}

// Copies the text, because the view points into the parser's buffers, which the next parse on a
// kept parser overwrites.
std::optional<std::string> text_at(dom::object o, std::string_view key) {
  std::string_view s;
  if (o.at_key(key).get_string().get(s)) return std::nullopt;
  return std::string(s);
}

// Throws the failure of a chart answer that cannot be read, naming the symbol
// it was asked for (when known).
[[noreturn]] void malformed(std::string_view symbol, const std::string& why) {
  // With symbol "ABC" and why "no result" the message reads "malformed chart reply from Yahoo
  // Finance for ABC: no result".
  std::string message = "malformed chart reply from Yahoo Finance";
  if (!symbol.empty()) message += " for " + std::string(symbol);
  throw Failure(FailureKind::BadReply, message + ": " + why);
}

// A price array: each element a number or null (NaN).
std::vector<double> series(dom::object o, std::string_view key, std::size_t n, bool& present,
                           std::string_view symbol) {
  dom::array a;
  present = !o.at_key(key).get_array().get(a);
  // An absent array still yields n NaN values, so the caller can index it by bar; `present` tells
  // it apart from an array of nulls.
  if (!present) return std::vector<double>(n, kMissing);
  std::vector<double> out;
  out.reserve(n);
  for (dom::element e : a) out.push_back(number(e).value_or(kMissing));
  // Bars are matched by position alone, so 3 values for 4 time stamps cannot be assigned to days
  // and the answer is refused.
  if (out.size() != n) malformed(symbol, "'" + std::string(key) + "' has " + std::to_string(out.size()) +
                                 " values for " + std::to_string(n) + " timestamps");
  return out;
}

// No field is required here: a missing or mistyped one stays nullopt, except the time zone, which
// becomes an empty string.
ChartMeta decode_meta(dom::object meta) {
  ChartMeta m;
  m.currency = text_at(meta, "currency");
  m.timezone = text_at(meta, "exchangeTimezoneName").value_or("");
  m.regular_market_price = number_at(meta, "regularMarketPrice");
  m.regular_market_time = seconds(number_at(meta, "regularMarketTime"));
  m.chart_previous_close = number_at(meta, "chartPreviousClose");
  m.previous_close = number_at(meta, "previousClose");
  m.instrument_type = text_at(meta, "instrumentType");
  m.symbol = text_at(meta, "symbol");
  m.long_name = text_at(meta, "longName");
  m.short_name = text_at(meta, "shortName");
  m.exchange_name = text_at(meta, "exchangeName");
  m.full_exchange_name = text_at(meta, "fullExchangeName");
  dom::object regular;
  // An error at any step of the chained lookup carries through to get(), so one test covers every
  // missing level.
  if (!meta["currentTradingPeriod"]["regular"].get_object().get(regular)) {
    m.regular_session_start = seconds(number_at(regular, "start"));
  }
  return m;
}

// Appends to the chart's event lists in answer order. An event that is not an object or lacks a
// usable field is skipped alone; the others are kept.
void decode_events(dom::object result, Chart& chart) {
  dom::object events;
  if (result.at_key("events").get_object().get(events)) return;
  dom::object splits;
  if (!events.at_key("splits").get_object().get(splits)) {
    for (auto field : splits) {
      dom::object e;
      if (field.value.get_object().get(e)) continue;
      // The date comes from the event itself; the key it is filed under is not read.
      auto date = seconds(number_at(e, "date"));
      auto num = number_at(e, "numerator");
      auto den = number_at(e, "denominator");
      if (date && num && den) chart.splits.push_back({*date, *num, *den});
    }
  }
  // Both kinds have the same shape, so one loop fills either list through its pointer; a missing
  // kind leaves its list empty.
  for (auto [key, into] : {std::pair{"dividends", &chart.dividends},
                           std::pair{"capitalGains", &chart.capital_gains}}) {
    dom::object entries;
    if (events.at_key(key).get_object().get(entries)) continue;
    for (auto field : entries) {
      dom::object e;
      if (field.value.get_object().get(e)) continue;
      auto date = seconds(number_at(e, "date"));
      auto amount = number_at(e, "amount");
      if (date && amount) into->push_back({*date, *amount});
    }
  }
}

}  // namespace

Chart decode_chart(std::string_view body, std::string_view symbol) {
  const std::optional<std::string> fixed = json::lone_surrogates_replaced(body);
  // `body` now views the text owned by `fixed`, which must therefore live until the parse is done.
  if (fixed) body = *fixed;
  // One parser per thread keeps its buffers between answers; a long answer has
  // its own (declared before the elements that point into it).
  thread_local dom::parser kept;
  std::optional<dom::parser> own;
  dom::parser& parser = body.size() <= json::kKeptParserText ? kept : own.emplace();
  dom::element root;
  if (parser.parse(body.data(), body.size()).get(root)) malformed(symbol, "not JSON");
  dom::object chart_obj;
  if (root["chart"].get_object().get(chart_obj)) malformed(symbol, "no 'chart' object");
  dom::object error;
  // Tested before the result, so that an answer with an error object reports Yahoo's description,
  // not a missing result. An error that is null or absent is no object and falls through.
  if (!chart_obj.at_key("error").get_object().get(error)) {
    std::string_view description;
    if (error.at_key("description").get_string().get(description)) description = "unknown error";
    throw Failure(FailureKind::NotFound, quoted_description(description));
  }
  dom::array results;
  dom::object result;
  // The order matters: the first element may be read only once the array is known to exist and to
  // be non-empty. Later results are ignored.
  if (chart_obj.at_key("result").get_array().get(results) || results.begin() == results.end() ||
      (*results.begin()).get_object().get(result)) {
    malformed(symbol, "no result");
  }
  Chart chart;
  dom::object meta;
  if (result.at_key("meta").get_object().get(meta)) malformed(symbol, "no 'meta'");
  chart.meta = decode_meta(meta);

  dom::array stamps;
  if (!result.at_key("timestamp").get_array().get(stamps)) {
    for (dom::element e : stamps) {
      auto t = seconds(number(e));
      // Skipping a bad stamp would shift each later bar against its prices, so the whole answer
      // fails.
      if (!t) malformed(symbol, "a time stamp is not a time from 1900 to 9999");
      chart.timestamps.push_back(*t);
    }
  }
  const std::size_t n = chart.timestamps.size();
  dom::object quote;
  // Without time stamps no quote data is demanded; meta and events are still decoded.
  if (n > 0) {
    if (result["indicators"]["quote"].at(0).get_object().get(quote)) malformed(symbol, "no quote data");
    bool present = false;
    chart.open = series(quote, "open", n, present, symbol);
    chart.high = series(quote, "high", n, present, symbol);
    chart.low = series(quote, "low", n, present, symbol);
    chart.volume = series(quote, "volume", n, present, symbol);
    chart.close = series(quote, "close", n, present, symbol);
    // Each call to series() overwrites `present`, so close must be the last one read before this
    // test. The other arrays may be absent and are then all NaN.
    if (!present) malformed(symbol, "no close prices");
    dom::object adj;
    if (!result["indicators"]["adjclose"].at(0).get_object().get(adj)) {
      chart.adjclose = series(adj, "adjclose", n, present, symbol);
      // Drops the NaN filler, since an empty adjclose is how the chart says there is none.
      if (!present) chart.adjclose.clear();
    }
  }
  decode_events(result, chart);
  return chart;
}

}  // namespace mds::yahoo
