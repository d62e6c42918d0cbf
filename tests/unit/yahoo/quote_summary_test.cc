// Reading quoteSummary answers: the recorded plain and formatted forms, the
// fallbacks between modules, and Yahoo's failure shapes.
#include "yahoo/quote_summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/failure.h"
#include "failure_of.h"
#include "fixtures.h"
#include "json/parser.h"
#include "json/writer.h"
#include "yahoo/reply.h"

namespace mds::yahoo {
namespace {

using testing::fixture_body;

std::string text_of(const json::Value& v) { return json::to_string(v); }

// A JSON text in the writer's form, for comparing against text_of().
std::string normalized(const char* json_text) {
  std::optional<json::Value> v = json::parse(json_text);
  EXPECT_TRUE(v) << json_text;
  // A mistyped expected text fails the check above and then yields an empty string, so the
  // caller's comparison fails as well and the empty optional is not dereferenced.
  return v ? json::to_string(*v) : "";
}

// The fixture name doubles as the symbol argument of the decoder, which puts that argument into
// its own failure messages. A recording without usable data therefore names itself in the error.
QuoteSummary recorded(const std::string& name) {
  return decode_quote_summary(fixture_body(name), name);
}

// `modules` must be one whole JSON object, braces included, because it is pasted in as the single
// element of the result array. The error is null, so decoding succeeds and the test is about
// reading the modules.
QuoteSummary with_modules(const char* modules) {
  return decode_quote_summary(
      std::string(R"({"quoteSummary":{"result":[)") + modules + R"(],"error":null}})", "TEST");
}

using testing::failure_of;

// The plain recordings hold bare numbers, such as 0.002 for an expense ratio. The formatted ones
// further down wrap a number as {raw, fmt} and write a missing one as {}.
constexpr const char* kAaplPlain = "yahoo-finance2/quoteSummary-all-AAPL.json";
constexpr const char* kQqqPlain = "yahoo-finance2/quoteSummary-all-QQQ.json";
constexpr const char* kFundPlain = "yahoo-finance2/quoteSummary-all-0P000071W8.TO.json";
constexpr const char* kAaplFormatted = "rust-client/profile_api_assetProfile-quoteType-fundProfile_AAPL.json";
constexpr const char* kQqqFormatted = "rust-client/profile_api_assetProfile-quoteType-fundProfile_QQQ.json";
constexpr const char* kVfinxFormatted = "rust-client/profile_api_assetProfile-quoteType-fundProfile_VFINX.json";

// Whole objects are compared as text, so a key that should be absent fails a case just as a wrong
// value does. This is how the table checks that stocks get no expense ratio and that the funds get
// no sector or country.
TEST(SecurityInfo, FromRecordedAnswersInBothForms) {
  const struct {
    const char* fixture;
    const char* info;
  } cases[] = {
      {kAaplPlain,
       R"({"longName":"Apple Inc.","shortName":"Apple Inc.","quoteType":"EQUITY","sector":"Technology",
           "country":"United States","marketCap":3688676720640})"},
      // Funds have no sector or country; QQQ's defaultKeyStatistics has no
      // expense ratio, its fundProfile has.
      {kQqqPlain,
       R"({"longName":"Invesco QQQ Trust","shortName":"Invesco QQQ Trust, Series 1","quoteType":"ETF",
           "marketCap":206817771520,"category":"Large Growth","annualReportExpenseRatio":0.002})"},
      // A null category is absent; zero expense ratios are values.
      {kFundPlain,
       R"({"longName":"TD US Index e","shortName":"TD U.S. Index Fund - e\",","quoteType":"MUTUALFUND",
           "annualReportExpenseRatio":0,"netExpenseRatio":0})"},
      {kAaplFormatted,
       R"({"longName":"Apple Inc.","shortName":"Apple Inc.","quoteType":"EQUITY","sector":"Technology",
           "country":"United States"})"},
      // {raw, fmt} gives raw; netExpRatio {} is absent.
      {kQqqFormatted,
       R"({"longName":"Invesco QQQ Trust","shortName":"Invesco QQQ Trust, Series 1","quoteType":"ETF",
           "annualReportExpenseRatio":0.002})"},
      // The padded short name is trimmed.
      {kVfinxFormatted,
       R"({"longName":"Vanguard 500 Index Fund","shortName":"Vanguard Index Trust 500 Index",
           "quoteType":"MUTUALFUND","annualReportExpenseRatio":0.0014,"netExpenseRatio":0.0014})"},
  };
  for (const auto& c : cases) {
    // The fixture name is printed on failure because the two JSON texts alone don't tell which
    // recording or which form was read.
    EXPECT_EQ(text_of(security_info(recorded(c.fixture))), normalized(c.info)) << c.fixture;
  }
}

TEST(SecurityInfo, FallsThroughToTheSecondModule) {
  const struct {
    const char* modules;
    const char* info;
  } cases[] = {
      {R"({"price":{"longName":"P Long","shortName":"P Short","quoteType":"ETF"}})",
       R"({"longName":"P Long","shortName":"P Short","quoteType":"ETF"})"},
      // Empty, null, {} and white space only at the first module fall through.
      {R"({"quoteType":{"longName":"","shortName":null,"quoteType":{}},
           "price":{"longName":"P Long","shortName":"P Short","quoteType":"EQUITY"}})",
       R"({"longName":"P Long","shortName":"P Short","quoteType":"EQUITY"})"},
      {R"({"quoteType":{"longName":" \u00a0\t"},"price":{"longName":"P Long"}})", R"({"longName":"P Long"})"},
      // Names lose surrounding white space, U+00A0 included, and keep inner text.
      {R"({"quoteType":{"longName":"\u00a0 Soci\u00e9t\u00e9\u00a0G\u00e9n\u00e9rale \u00a0\n"}})",
       R"({"longName":"Soci\u00e9t\u00e9\u00a0G\u00e9n\u00e9rale"})"},
      {R"({"assetProfile":{"executiveTeam":[]},"summaryProfile":{"sector":"Energy","country":"Norway"}})",
       R"({"sector":"Energy","country":"Norway"})"},
      {R"({"assetProfile":{"sector":"Energy","country":""},"summaryProfile":{"sector":"X","country":"Norway"}})",
       R"({"sector":"Energy","country":"Norway"})"},
      {R"({"price":{"marketCap":{}},"summaryDetail":{"marketCap":{"raw":2000000000,"fmt":"2B","longFmt":"2,000,000,000"}}})",
       R"({"marketCap":2000000000})"},
      {R"({"fundProfile":{"feesExpensesInvestment":{"annualReportExpenseRatio":null}},
           "defaultKeyStatistics":{"annualReportExpenseRatio":{"raw":0.0009,"fmt":"0.09%"}}})",
       R"({"annualReportExpenseRatio":0.0009})"},
      {R"({"fundProfile":{"feesExpensesInvestment":{"annualReportExpenseRatio":0.001,"netExpRatio":0.0008}},
           "defaultKeyStatistics":{"annualReportExpenseRatio":0.5}})",
       R"({"annualReportExpenseRatio":0.001,"netExpenseRatio":0.0008})"},
      // A lone surrogate escape in a name reads as U+FFFD, a pair as its character.
      {R"({"price":{"longName":"Fonds \ud800 Europe \ud83d\ude00"}})",
       R"({"longName":"Fonds \ufffd Europe \ud83d\ude00"})"},
      // Nothing usable anywhere: no keys at all.
      {R"({"quoteType":{"longName":null},"defaultKeyStatistics":{"category":null},"fundProfile":{}})", "{}"},
      {"{}", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(security_info(with_modules(c.modules))), normalized(c.info)) << c.modules;
  }
}

// Unlike security_info(), which picks and renames fields, this result keeps the names and nesting
// of the fundProfile module, with each {raw, fmt} pair checked here reduced to its raw number.
TEST(FundOverview, IsTheFundProfileWithRawValues) {
  const json::Value qqq = fund_overview_of(recorded(kQqqPlain));
  EXPECT_EQ(*qqq.find("categoryName"), json::Value("Large Growth"));
  const json::Value formatted = fund_overview_of(recorded(kQqqFormatted));
  // The same recording gives security_info() no category, as its table above expects: the fund
  // profile's categoryName is not used as a source for that field.
  EXPECT_EQ(*formatted.find("categoryName"), json::Value("Large Growth"));
  const json::Value* fees = formatted.find("feesExpensesInvestment");
  // This has to be an ASSERT: the next lines dereference the pointer, and a missing object should
  // end the test instead of crashing it.
  ASSERT_NE(fees, nullptr);
  EXPECT_EQ(*fees->find("annualReportExpenseRatio"), json::Value(0.002));
  EXPECT_EQ(fees->find("netExpRatio"), nullptr);  // {} is absent
  // A null in the module stays in the overview as a null value, whereas {} removes the key. Code
  // reading the overview has to cope with both.
  EXPECT_TRUE(fund_overview_of(recorded(kFundPlain)).find("categoryName")->is_null());
  EXPECT_TRUE(fund_overview_of(recorded(kAaplPlain)).is_null());  // a stock has no fundProfile
}

// Each position is converted on its own: null or {} leaves its key out, while a zero is a value
// and stays as 0.0. When no position is left the whole breakdown is null, not an empty object, as
// the case with just an empty holdings list and maxAge shows.
TEST(FundBreakdown, ConvertsFractionsToPercent) {
  const struct {
    QuoteSummary summary;
    const char* breakdown;
  } cases[] = {
      {recorded(kQqqPlain),
       R"({"cashPosition":0.07,"stockPosition":99.93,"bondPosition":0.0,"otherPosition":0.0,
           "preferredPosition":0.0,"convertiblePosition":0.0})"},
      {recorded(kFundPlain),
       R"({"cashPosition":0.11999999,"stockPosition":99.67,"bondPosition":0.0,"otherPosition":0.21,
           "preferredPosition":0.0,"convertiblePosition":0.0})"},
      {with_modules(R"({"topHoldings":{"stockPosition":{"raw":0.9993,"fmt":"99.93%"},"bondPosition":{},
                        "cashPosition":null,"holdings":[]}})"),
       R"({"stockPosition":99.93})"},
      {recorded(kAaplPlain), "null"},
      {with_modules(R"({"topHoldings":{"holdings":[],"maxAge":1}})"), "null"},
      // 2026 answers without the list of holdings.
      {with_modules(R"({"topHoldings":{"stockPosition":0.6,"bondPosition":0.4,"maxAge":1}})"),
       R"({"stockPosition":60.0,"bondPosition":40.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(fund_breakdown_of(c.summary)), normalized(c.breakdown));
}

// Multiplying by 100 in binary isn't enough: 0.29 * 100 gives 28.999999999999996 and 0.57 * 100
// gives 56.99999999999999. The result must be the double nearest to the decimal fraction with its
// point moved two places.
TEST(PercentOf, KeepsTheDecimalDigits) {
  const struct {
    double fraction;
    double percent;
  } cases[] = {
      {0.9993, 99.93}, {0.0007, 0.07},   {0.0011999999, 0.11999999}, {0.29, 29.0},
      {0.0, 0.0},      {1.0, 100.0},     {0.57, 57.0},               {1e-7, 1e-5},
      {-0.0123, -1.23}, {12.5, 1250.0},
      // Fractions whose percent lies beyond the double range, and the smallest ones.
      {1e307, HUGE_VAL}, {-1.7976931348623157e308, -HUGE_VAL}, {5e-324, 5e-322},
  };
  // The comparison is exact on purpose, since a tolerance would hide the rounding errors this test
  // is about. Even the smallest case tells the methods apart: 5e-324 times 100 is 100 steps of the
  // smallest double, but 5e-322 reads as 101 steps. An overflow such as 1e307 must give infinity
  // with the sign kept.
  for (const auto& c : cases) EXPECT_EQ(percent_of(c.fraction), c.percent) << c.fraction;
}

// Yahoo's error code decides the kind: "Not Found" becomes NotFound and "Bad Request" becomes
// BadReply, both with the description as the message. A null or empty result without an error also
// counts as NotFound, while a body that is cut short, isn't JSON or lacks the quoteSummary object
// is a BadReply.
TEST(DecodeQuoteSummary, FailsWithYahoosDescription) {
  const struct {
    const char* body;
    FailureKind kind;
    const char* message;
  } cases[] = {
      {R"({"quoteSummary":{"result":null,"error":{"code":"Not Found","description":"Quote not found for symbol: NOPE"}}})",
       FailureKind::NotFound, "Quote not found for symbol: NOPE"},
      {R"({"quoteSummary":{"result":null,"error":{"code":"Bad Request","description":"Invalid module"}}})",
       FailureKind::BadReply, "Invalid module"},
      {R"({"quoteSummary":{"result":[],"error":null}})", FailureKind::NotFound, "no data in quoteSummary reply for X"},
      {R"({"quoteSummary":{"result":null,"error":null}})", FailureKind::NotFound, "no data in quoteSummary reply for X"},
      {R"({"chart":{"result":[]}})", FailureKind::BadReply, "unreadable quoteSummary reply for X"},
      {"<html>Will be right back</html>", FailureKind::BadReply, "unreadable quoteSummary reply for X"},
      {R"({"quoteSummary":{"result":[{"price":)", FailureKind::BadReply, "unreadable quoteSummary reply for X"},
  };
  for (const auto& c : cases) {
    // The symbol "X" passed here is the one that ends the decoder's own messages. Where Yahoo sent
    // a description, that text stands alone without the symbol.
    const Failure f = failure_of([&] { decode_quote_summary(c.body, "X"); });
    EXPECT_EQ(f.kind(), c.kind) << c.body;
    // what() returns a C string, so the characters are compared here and not the pointers.
    EXPECT_STREQ(f.what(), c.message) << c.body;
  }
}

TEST(DecodeQuoteSummary, RecordedNotFoundAnswersCarryTheirDescription) {
  // A 404 means "no such symbol" or "none of the modules": both keep Yahoo's text.
  const struct {
    const char* fixture;
    const char* message;
  } cases[] = {
      {"yahoo-finance2/quoteSummary-assetProfile-ADH.json",
       "No fundamentals data found for any of the summaryTypes=assetProfile"},
      {"yahoo-finance2/quoteSummary-summaryDetail-WSKT.JK.json",
       "No fundamentals data found for any of the summaryTypes=summaryDetail"},
      {"yahoo-finance2/quoteSummary-assetProfile-QQQ,-unknown-symbol-404.json",
       "Quote not found for ticker symbol: QQQ,"},
  };
  for (const auto& c : cases) {
    // The fixture supplies just the body, so the 404 status is set by hand.
    const net::HttpResponse response{.status = 404, .body = fixture_body(c.fixture)};
    const Failure f = failure_of([&] { check_reply(response, "quoteSummary of X"); });
    EXPECT_EQ(f.kind(), FailureKind::NotFound) << c.fixture;
    // The label "quoteSummary of X" must not show up in the message when the body has a
    // description. In the last case the trailing comma belongs to the symbol asked for, "QQQ,",
    // and has to survive.
    EXPECT_STREQ(f.what(), c.message) << c.fixture;
    // The same body read as an answer fails the same way.
    EXPECT_STREQ(failure_of([&] { decode_quote_summary(response.body, "X"); }).what(), c.message);
  }
}

}  // namespace
}  // namespace mds::yahoo
