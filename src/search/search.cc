/*
 * Answers one search request: it checks the two params, asks the market data client for matches
 * and shapes them as JSON. Both params are checked before the client is called, so a bad one costs
 * no request. Failures from the client pass through, as nothing here catches them.
 */
#include "search/search.h"

#include <string>

#include "base/failure.h"
#include "base/params.h"
#include "base/text.h"

namespace mds::search {
namespace {

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The query to search for: the text trimmed, of 1 to kMaxQuery characters.
std::string query_of(const std::string& given) {
  // Trimming comes before counting, so a text of spaces alone has length 0 and is refused like an
  // empty one.
  const std::string_view query = trim_space(given);
  const std::size_t length = char_count(query);
  if (length == 0 || length > kMaxQuery) {
    throw Failure(FailureKind::BadParam, "'query' must be 1 to " + std::to_string(kMaxQuery) +
                                             " characters long once trimmed, not " +
                                             std::to_string(length));
  }
  return std::string(query);
}

std::size_t limit_of(const json::Value& params) {
  // The value stays signed until the range is checked: a cast of -1 to size_t first would give a
  // huge limit.
  const std::int64_t limit = params::optional_count(params, "limit", kDefaultLimit);
  if (limit < 1 || limit > kMaxLimit) {
    throw Failure(FailureKind::BadParam, "'limit' must be a whole number from 1 to " +
                                             std::to_string(kMaxLimit) + ", not " + std::to_string(limit));
  }
  return static_cast<std::size_t>(limit);
}

}  // namespace

json::Value search(marketdata::MarketData& client, const json::Value& params) {
  const std::string& given = params::required_text(params, "query");
  const std::string query = query_of(given);
  const std::size_t limit = limit_of(params);
  json::Array results;
  for (const marketdata::SearchMatch& match : client.search(query, limit)) {
    // Holds the promised maximum even if the client returns more matches than it was asked for.
    if (results.size() >= limit) break;
    results.push_back(json::Object{{"symbol", match.symbol},
                                   {"name", text_or_null(match.name)},
                                   {"type", text_or_null(match.type)},
                                   {"exchange", text_or_null(match.exchange)}});
  }
  // The answer echoes the text as given, with its outer spaces, not the trimmed query.
  return json::Object{{"query", given}, {"results", std::move(results)}};
}

}  // namespace mds::search
