// Decoding of Yahoo's symbol search answer (/v1/finance/search), and the
// listing that a chart's meta describes, in the same form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marketdata/market_data.h"
#include "yahoo/chart.h"

namespace mds::yahoo {

// The matches of a 2xx search body {"count", "quotes": [...], ...}, in the
// answer's order, at most `limit`. Entries marked "isYahooFinance": false and
// entries without a symbol are left out. Each match: "symbol"; the name from
// "longname", else "shortname", trimmed of white space (U+00A0 included),
// empty counting as absent; the type "quoteType" in upper case; the exchange
// "exchDisp". Throws Failure(BadReply) naming `query` when the body is not
// JSON or has no "quotes" list (with Yahoo's error description when it holds
// one).
std::vector<marketdata::SearchMatch> decode_search(std::string_view body, std::size_t limit,
                                                   std::string_view query);

// The listing that `meta` describes: its symbol (else `symbol`), the name
// from "longName", else "shortName", trimmed as the names of the matches,
// the type "instrumentType" in upper case, the exchange "fullExchangeName",
// else "exchangeName".
marketdata::SearchMatch listing_of(const ChartMeta& meta, const std::string& symbol);

}  // namespace mds::yahoo
