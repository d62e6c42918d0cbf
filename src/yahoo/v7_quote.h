// Reading Yahoo's v7 quote answers (/v7/finance/quote?symbols=A,B,...): the
// quick quotes of many symbols in one answer, each taken only where it is
// what the chart would give for the symbol. Pure functions, safe to call
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "marketdata/market_data.h"

namespace mds::yahoo {

// The most symbols one v7 request asks for: Yahoo fails calls of 100 symbols
// or more and has throttled some between 65 and 100; 50 is what trackers
// settled on.
inline constexpr std::size_t kQuotesPerRequest = 50;

// Whether `symbol` may be asked for in a v7 request. Yahoo names each record
// by its own spelling of the symbol, upper case, and a comma would split the
// list: a symbol with a lower-case letter, a blank, a control character or a
// comma could never be matched to its record, so it goes to the chart
// without costing the batch anything.
bool batchable(std::string_view symbol);

// The path and query of the v7 request for `symbols`, without the crumb:
// every symbol percent-encoded, the list comma-joined (as %2C).
std::string v7_quote_path(std::span<const std::string> symbols);

// The quick quotes of a 2xx v7 answer, by the symbol Yahoo names, for the
// records that give what the chart gives at `now` (Unix seconds): a price,
// a previous close, and a regularMarketTime on or after its exchange's last
// session (the weekday before today in the exchange's zone). A dead symbol's
// placeholder (quoteType NONE), a record without those values, with a time
// zone the tz database does not know, or whose time lags (a fund whose
// price is months older than its NAV bars) is left out, as an unknown symbol
// is: the chart answers for it. The currency is Yahoo's, nullopt when absent
// or not text. Throws Failure(BadReply) for a body that is not a v7 answer,
// and a failure with Yahoo's description when it carries an error instead of
// a result.
std::unordered_map<std::string, marketdata::QuickQuote> decode_v7_quotes(std::string_view body,
                                                                         std::int64_t now);

// The last weekday before `day` (days since 1970-01-01): the newest session
// whose closing records a quote may carry, holidays aside.
std::int32_t weekday_before(std::int32_t day);

}  // namespace mds::yahoo
