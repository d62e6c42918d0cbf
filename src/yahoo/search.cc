/*
 * Turns search answers and chart metadata into the same SearchMatch form. decode_search finds the
 * "quotes" list and passes its entries to match_of, while listing_of builds one match from a
 * chart's meta. Both use the same name cleaning and upper-casing, so a listing found either way
 * reads alike.
 */
#include "yahoo/search.h"

#include "base/failure.h"
#include "base/text.h"
#include "json/parser.h"
#include "yahoo/reply.h"

namespace mds::yahoo {
namespace {

std::optional<std::string> text_of(const json::Value& entry, std::string_view key) {
  const json::Value* v = entry.find(key);
  // A value of another type counts as absent, like an empty string, so one odd field does not fail
  // the whole answer.
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

// A name as the matches carry it: trimmed, nullopt when empty or absent.
std::optional<std::string> cleaned_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const std::string_view trimmed = trim_space(*name);
  if (trimmed.empty()) return std::nullopt;
  // Copied because the trimmed view points into the caller's string.
  return std::string(trimmed);
}

std::optional<std::string> upper(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return ascii_upper(*text);
}

// The match of one entry of "quotes", or nullopt for one that is left out.
std::optional<marketdata::SearchMatch> match_of(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  // Only an explicit boolean false drops the entry; a missing flag or one of another type keeps
  // it.
  if (const json::Value* yahoo = entry.find("isYahooFinance");
      yahoo != nullptr && yahoo->is_bool() && !yahoo->as_bool()) {
    return std::nullopt;
  }
  std::optional<std::string> symbol = text_of(entry, "symbol");
  if (!symbol) return std::nullopt;
  std::optional<std::string> name = cleaned_name(text_of(entry, "longname"));
  // Tested after cleaning, so a long name of nothing but white space also falls back to the short
  // one.
  if (!name) name = cleaned_name(text_of(entry, "shortname"));
  return marketdata::SearchMatch{.symbol = std::move(*symbol),
                                 .name = std::move(name),
                                 .type = upper(text_of(entry, "quoteType")),
                                 .exchange = text_of(entry, "exchDisp")};
}

}  // namespace

std::vector<marketdata::SearchMatch> decode_search(std::string_view body, std::size_t limit,
                                                   std::string_view query) {
  const std::optional<json::Value> doc = json::parse(body);
  // A body that does not parse and one without the list both end as null here and share the
  // failure below.
  const json::Value* quotes = doc ? doc->find("quotes") : nullptr;
  if (quotes == nullptr || !quotes->is_array()) {
    const std::string description = yahoo_error_description(body);
    throw Failure(FailureKind::BadReply,
                  description.empty()
                      ? "unreadable search reply from Yahoo Finance for '" + std::string(query) + "'"
                      : quoted_description(description));
  }
  std::vector<marketdata::SearchMatch> matches;
  for (const json::Value& entry : quotes->as_array()) {
    // Counts accepted matches, not entries read: with limit 2, an entry without a symbol followed
    // by A, B and C gives A and B. A limit of 0 gives an empty result, though an unreadable body
    // still throws.
    if (matches.size() >= limit) break;
    if (std::optional<marketdata::SearchMatch> match = match_of(entry)) matches.push_back(std::move(*match));
  }
  return matches;
}

marketdata::SearchMatch listing_of(const ChartMeta& meta, const std::string& symbol) {
  std::optional<std::string> name = cleaned_name(meta.long_name);
  if (!name) name = cleaned_name(meta.short_name);
  // An empty symbol or full exchange name in the meta is treated as missing, so the fallback
  // applies to both cases.
  return marketdata::SearchMatch{
      .symbol = meta.symbol && !meta.symbol->empty() ? *meta.symbol : symbol,
      .name = std::move(name),
      .type = upper(meta.instrument_type),
      .exchange = meta.full_exchange_name && !meta.full_exchange_name->empty() ? meta.full_exchange_name
                                                                                : meta.exchange_name};
}

}  // namespace mds::yahoo
