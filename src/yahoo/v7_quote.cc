/*
 * Builds the request path for a batch of symbols and decodes the answer into a map of quick
 * quotes. Two grades of fault are kept apart: a body of the wrong outer shape throws, while a
 * record that lacks a value or is too old is left out silently, so a caller learns of it only by
 * the symbol's absence from the map. The field readers turn a missing or wrongly typed member into
 * an empty result, and quote_of() judges the record by those. Nothing is kept between calls, and
 * the current time is passed in.
 */
#include "yahoo/v7_quote.h"

#include <cmath>
#include <optional>

#include "base/failure.h"
#include "json/parser.h"
#include "net/http.h"
#include "yahoo/chart.h"
#include "yahoo/reply.h"
#include "yahoo/timezone.h"

namespace mds::yahoo {
namespace {

[[noreturn]] void malformed(const std::string& why) {
  throw Failure(FailureKind::BadReply, "malformed v7 quote reply from Yahoo Finance: " + why);
}

// A missing key, a value that is no number, and an infinity or NaN all come back as nullopt, so
// callers need a single test.
std::optional<double> finite_at(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  if (v == nullptr) return std::nullopt;
  const std::optional<double> n = json::number_of(*v);
  if (!n || !std::isfinite(*n)) return std::nullopt;
  return n;
}

// The pointer leads into `record` and is valid only while that document lives.
const std::string* text_at(const json::Value& record, std::string_view key) {
  const json::Value* v = record.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// The quick quote of one record when it is what the chart gives at `now`.
std::optional<marketdata::QuickQuote> quote_of(const json::Value& record, std::int64_t now) {
  const std::string* type = text_at(record, "quoteType");
  if (type != nullptr && *type == "NONE") return std::nullopt;
  const std::optional<double> price = finite_at(record, "regularMarketPrice");
  const std::optional<double> previous = finite_at(record, "regularMarketPreviousClose");
  const std::optional<double> time = finite_at(record, "regularMarketTime");
  const std::string* zone_name = text_at(record, "exchangeTimezoneName");
  if (!price || !previous || !time || zone_name == nullptr) return std::nullopt;
  // Checked while still a double, because converting one that int64_t cannot hold is undefined
  // behaviour.
  if (!(*time >= kEarliestTime && *time <= kLatestTime)) return std::nullopt;
  try {
    const ExchangeZone zone = ExchangeZone::find(*zone_name);
    const std::int32_t price_day = zone.local_day(static_cast<std::int64_t>(*time));
    // Both days are counted in the exchange's zone. With today on Monday, day 4, the limit is
    // Friday, day 1: a price of day 1 passes and one of day 0 is dropped.
    if (price_day < weekday_before(zone.local_day(now))) return std::nullopt;
  } catch (const Failure&) {
    return std::nullopt;  // a zone the tz database does not know
  }
  marketdata::QuickQuote q{.last_price = price, .previous_close = previous};
  if (const std::string* currency = text_at(record, "currency")) q.currency = *currency;
  return q;
}

}  // namespace

bool batchable(std::string_view symbol) {
  if (symbol.empty()) return false;
  for (const char c : symbol) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the test for blanks; as
    // unsigned values they pass.
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7f || c == ',' || (c >= 'a' && c <= 'z')) return false;
  }
  return true;
}

std::string v7_quote_path(std::span<const std::string> symbols) {
  std::string path = "/v7/finance/quote?symbols=";
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0) path += "%2C";
    path += net::url_escape(symbols[i]);
  }
  return path;
}

// Adding 7 after the first remainder keeps days before 1970 right, as % keeps the sign: day -5
// gives -1, then 6, a Saturday.
std::int32_t weekday_before(std::int32_t day) {
  // 1970-01-01 was a Thursday: weekday 4 counting from Sunday as 0.
  const auto weekday = [](std::int32_t d) { return ((d + 4) % 7 + 7) % 7; };
  std::int32_t before = day - 1;
  while (weekday(before) == 0 || weekday(before) == 6) --before;
  return before;
}

std::unordered_map<std::string, marketdata::QuickQuote> decode_v7_quotes(std::string_view body,
                                                                         std::int64_t now) {
  const std::optional<json::Value> doc = json::parse(body);
  if (!doc) malformed("not JSON");
  const json::Value* response = doc->find("quoteResponse");
  if (response == nullptr || !response->is_object()) malformed("no quoteResponse");
  const json::Value* result = response->find("result");
  // An error description is looked for only when there is no result array; an answer that has one
  // is decoded whatever stands beside it.
  if (result == nullptr || !result->is_array()) {
    const std::string description = yahoo_error_description(body);
    if (!description.empty()) {
      throw Failure(FailureKind::HttpError,
                    "Yahoo Finance refused the v7 quote: " + quoted_description(description));
    }
    malformed("no result");
  }
  std::unordered_map<std::string, marketdata::QuickQuote> out;
  for (const json::Value& record : result->as_array()) {
    const std::string* symbol = text_at(record, "symbol");
    // The first usable record of a symbol wins. One that quote_of() turned down is not in `out`,
    // so a later record of the same symbol still gets its chance.
    if (symbol == nullptr || out.contains(*symbol)) continue;
    if (std::optional<marketdata::QuickQuote> q = quote_of(record, now)) out.emplace(*symbol, *q);
  }
  return out;
}

}  // namespace mds::yahoo
