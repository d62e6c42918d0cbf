// Reading Yahoo's quoteSummary answers: the modules of one security and the
// three records the service takes from them (security information, fund
// overview, fund breakdown). Pure functions, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "json/value.h"

namespace mds::yahoo {

// The modules that one quoteSummary answer holds, by name, as Yahoo sent
// them. Modules without data are simply absent.
struct QuoteSummary {
  json::Object modules;
};

// The modules asked for in one request: everything info(), fund_overview()
// and fund_breakdown() read.
inline constexpr std::string_view kSummaryModules =
    "quoteType,price,assetProfile,summaryProfile,summaryDetail,defaultKeyStatistics,"
    "fundProfile,topHoldings";

// Decodes a 2xx quoteSummary body. Throws Failure(FailureKind::BadReply) for a body that
// is not a quoteSummary answer, and a failure with Yahoo's description when
// the body carries an error or no result.
QuoteSummary decode_quote_summary(std::string_view body, std::string_view symbol);

// The security information: "longName", "shortName", "quoteType", "sector",
// "country", "marketCap", "category", "annualReportExpenseRatio" and
// "netExpenseRatio", each present only when a module holds a usable value.
// Values in the formatted {raw, fmt} form give their raw value; {}, null and
// empty text count as absent, and a key read from a second module when the
// first has no usable value. Names are trimmed of surrounding white space,
// U+00A0 included. Expense ratios are fractions (0.002 means 0.20%).
json::Object security_info(const QuoteSummary& summary);

// The fund overview: the fundProfile module with formatted values unwrapped
// ("categoryName", "family", "legalType", ...); null without that module.
json::Value fund_overview_of(const QuoteSummary& summary);

// The fund's asset-class breakdown in percent: every "...Position" of the
// topHoldings module (stockPosition, bondPosition, cashPosition,
// otherPosition, ...), converted from Yahoo's fractions (0.9993 gives
// 99.93); null without that module or without positions.
json::Value fund_breakdown_of(const QuoteSummary& summary);

// 100 * `fraction`, computed on the decimal digits so that 0.9993 gives
// exactly 99.93 rather than 99.92999999999999.
double percent_of(double fraction);

}  // namespace mds::yahoo
