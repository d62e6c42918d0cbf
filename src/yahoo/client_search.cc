// Yahoo's symbol search: one request to /v1/finance/search (no cookie or
// crumb), and a chart lookup of the text when the search finds nothing.
#include <string>

#include "base/failure.h"
#include "base/text.h"
#include "yahoo/client.h"
#include "yahoo/reply.h"
#include "yahoo/search.h"

namespace mds::yahoo {
namespace {

// Search answers are a few KB; a far larger one is refused early.
constexpr std::size_t kSearchMaxBody = std::size_t{1} << 20;

// The chart query of the fallback: only its meta is read.
constexpr std::string_view kListingChartQuery = "range=1d&interval=1d&includePrePost=false";

bool has_symbol_shape(const std::string& text) {
  return !text.empty() && char_count(text) <= kMaxSymbolShape && !has_space(text);
}

}  // namespace

std::vector<marketdata::SearchMatch> YahooClient::search(const std::string& query, std::size_t limit) {
  // Yahoo counts quotesCount in Yahoo Finance entries alone and adds the
  // others after them, so asking for `limit` is enough for `limit` matches.
  const std::string path = "/v1/finance/search?q=" + net::url_escape(query) +
                           "&quotesCount=" + std::to_string(limit) + "&newsCount=0";
  net::HttpRequest request = api_request(YahooHost::kQuery2, path);
  request.max_body = kSearchMaxBody;
  const net::HttpResponse response = http_.perform(request);
  check_reply(response, "search of '" + query + "'");
  std::vector<marketdata::SearchMatch> matches = decode_search(response.body, limit, query);
  if (!matches.empty() || limit == 0 || !has_symbol_shape(query)) return matches;

  // Search does not know every symbol the chart serves (some funds, some
  // listings): the chart has the last word on such a text.
  try {
    matches.push_back(listing_of(chart(query, kListingChartQuery, kSmallChartMaxBody).meta, query));
  } catch (const Failure& failure) {
    // Only "not found" means there is no such symbol; any other failure
    // leaves the question open and fails the search.
    if (failure.kind() != FailureKind::NotFound) throw;
  }
  return matches;
}

}  // namespace mds::yahoo
