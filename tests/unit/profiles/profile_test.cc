// The "profile" method: the order of precedence between the category, the
// fund breakdown and the stock rule, and the fields of the record.
#include "profiles/profile.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_market_data.h"
#include "fixtures.h"
#include "json/parser.h"
#include "json/writer.h"
#include "yahoo/quote_summary.h"

namespace mds::profiles {
namespace {

using testing::FakeMarketData;
using testing::Outcome;

// A literal that does not parse records a failure showing its text and yields a default
// json::Value, so a typo in one row is reported by itself and the empty optional is not
// dereferenced.
json::Value parsed(const char* text) {
  std::optional<json::Value> v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Writing the parsed literal out again drops the line breaks and indentation of the raw strings
// and sends the expected record through the same writer as the result of profile(), so the two can
// be compared as text.
std::string normalized(const char* text) { return json::to_string(parsed(text)); }

json::Value ticker(const char* symbol) { return json::Object{{"ticker", symbol}}; }

TEST(Profile, MergesTheRulesInOrderOfPrecedence) {
  struct Case {
    const char* name;
    const char* info;
    // Either a value or a Failure can be scripted here. Rows with not_a_fund make the call fail,
    // while nullptr stands for a call that succeeds but has nothing to offer.
    Outcome<json::Value> overview;
    Outcome<json::Value> breakdown;
    const char* record;  // everything after "ticker"
  };
  // Serves for the overview and the breakdown alike. The rows that script it still expect a
  // complete record, so profile() has to absorb a failure of either call instead of passing it on.
  const Failure not_a_fund(FailureKind::NotFound, "No fundamentals data found for any of the summaryTypes=fundProfile");
  // The rows expect the category to be applied first, the breakdown to replace the asset class
  // after it, and the stock rule to fill in for an equity that got no asset class from either. A
  // stock position of 90.0 thus turns "Intermediate Core Bond" into Equity, and a market cap of
  // 5e9 with the country " Brazil " gives Mid and Emerging Markets because that row has no
  // category and its breakdown fails.
  const Case cases[] = {
      {"overview category wins over a null info category",
       R"({"quoteType":"ETF","category":null,"annualReportExpenseRatio":0.002})",
       parsed(R"({"categoryName":"Large Growth"})"), nullptr,
       R"({"name":null,"category":"Large Growth","quoteType":"ETF","sector":null,"expenseRatio":0.002,
           "assetClass":"Equity","region":"U.S.","size":"Large","style":"Growth"})"},
      {"failing overview falls back to the info category",
       R"({"quoteType":"MUTUALFUND","category":"Foreign Large Value"})", not_a_fund, nullptr,
       R"({"name":null,"category":"Foreign Large Value","quoteType":"MUTUALFUND","sector":null,
           "expenseRatio":null,"assetClass":"Equity","region":"International","size":"Large","style":"Value"})"},
      {"empty overview category falls back too",
       R"({"category":"Mid-Cap Blend"})", parsed(R"({"categoryName":""})"), nullptr,
       R"({"name":null,"category":"Mid-Cap Blend","quoteType":null,"sector":null,"expenseRatio":null,
           "assetClass":"Equity","region":"U.S.","size":"Mid","style":"Blend"})"},
      {"equity in any case takes the stock rule",
       R"({"quoteType":"equity","longName":"Vale S.A.","sector":"Basic Materials","country":" Brazil ",
           "marketCap":5000000000})",
       nullptr, not_a_fund,
       R"({"name":"Vale S.A.","category":null,"quoteType":"equity","sector":"Basic Materials",
           "expenseRatio":null,"assetClass":"Equity","region":"Emerging Markets","size":"Mid","style":null})"},
      {"an ETF without category or breakdown stays unclassified",
       R"({"quoteType":"ETF","country":"United States","marketCap":1e11})", nullptr,
       parsed(R"({"stockPosition":0.9993})"),  // fractions never reach 50
       R"({"name":null,"category":null,"quoteType":"ETF","sector":null,"expenseRatio":null,
           "assetClass":null,"region":null,"size":null,"style":null})"},
      {"breakdown replaces the asset class but not the category's region",
       R"({"quoteType":"MUTUALFUND","category":"Intermediate Core Bond"})", nullptr,
       parsed(R"({"stockPosition":90.0,"bondPosition":8.0,"cashPosition":2.0})"),
       R"({"name":null,"category":"Intermediate Core Bond","quoteType":"MUTUALFUND","sector":null,
           "expenseRatio":null,"assetClass":"Equity","region":null,"size":null,"style":"Blend"})"},
      {"cash-dominated Large Blend",
       R"({"quoteType":"ETF"})", parsed(R"({"categoryName":"Large Blend"})"),
       parsed(R"({"stockPosition":15.0,"cashPosition":85.0})"),
       R"({"name":null,"category":"Large Blend","quoteType":"ETF","sector":null,"expenseRatio":null,
           "assetClass":"Cash","region":"U.S.","size":"Large","style":"Blend"})"},
      {"a breakdown asset class keeps an equity away from the stock rule",
       R"({"quoteType":"EQUITY","country":"Germany","marketCap":5e10})", nullptr,
       parsed(R"({"bondPosition":60.0,"stockPosition":40.0})"),
       R"({"name":null,"category":null,"quoteType":"EQUITY","sector":null,"expenseRatio":null,
           "assetClass":"Fixed Income","region":null,"size":null,"style":null})"},
      {"a failing breakdown contributes nothing",
       R"({"quoteType":"EQUITY","country":"Japan"})", not_a_fund, not_a_fund,
       R"({"name":null,"category":null,"quoteType":"EQUITY","sector":null,"expenseRatio":null,
           "assetClass":"Equity","region":"International","size":null,"style":null})"},
      {"expense ratio 0 is kept over the net ratio",
       R"({"annualReportExpenseRatio":0,"netExpenseRatio":0.0004})", nullptr, nullptr,
       R"({"name":null,"category":null,"quoteType":null,"sector":null,"expenseRatio":0,
           "assetClass":null,"region":null,"size":null,"style":null})"},
      {"a null expense ratio gives the net ratio",
       R"({"annualReportExpenseRatio":null,"netExpenseRatio":0.0004})", nullptr, nullptr,
       R"({"name":null,"category":null,"quoteType":null,"sector":null,"expenseRatio":0.0004,
           "assetClass":null,"region":null,"size":null,"style":null})"},
      {"empty long name gives the short name",
       R"({"longName":"","shortName":"Short Fund"})", nullptr, nullptr,
       R"({"name":"Short Fund","category":null,"quoteType":null,"sector":null,"expenseRatio":null,
           "assetClass":null,"region":null,"size":null,"style":null})"},
  };
  for (const Case& c : cases) {
    // A new fake for each row keeps the recorded calls and the scripted answers of one row out of
    // the next; the exact call list below depends on it.
    FakeMarketData fake;
    fake.script_info("T", parsed(c.info).as_object());
    fake.script_fund_overview("T", c.overview);
    fake.script_fund_breakdown("T", c.breakdown);
    // Position 1 is just behind the opening brace, so {"name": ... becomes {"ticker": "T", "name":
    // .... The inserted text is not normalized again, so its spacing has to match what the writer
    // produces.
    const std::string expected = normalized(c.record).insert(1, R"("ticker": "T", )");
    EXPECT_EQ(json::to_string(profile(fake, ticker("T"))), expected) << c.name;
    // The same four calls in the same order are expected of every row: a category found early does
    // not save the breakdown call, and a failing overview does not prevent it.
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"open T", "info T", "overview T", "breakdown T"}))
        << c.name;
  }
}

TEST(Profile, RecordedAnswersGiveTheirClassification) {
  const struct {
    const char* symbol;
    const char* fixture;
    const char* record;
    bool holdings = true;  // false: the topHoldings module without its "holdings" list
  } cases[] = {
      {"AAPL", "yahoo-finance2/quoteSummary-all-AAPL.json",
       R"({"ticker":"AAPL","name":"Apple Inc.","category":null,"quoteType":"EQUITY","sector":"Technology",
           "expenseRatio":null,"assetClass":"Equity","region":"U.S.","size":"Large","style":null})"},
      // Equity from its breakdown only because the fractions became percentages.
      {"QQQ", "yahoo-finance2/quoteSummary-all-QQQ.json",
       R"({"ticker":"QQQ","name":"Invesco QQQ Trust","category":"Large Growth","quoteType":"ETF","sector":null,
           "expenseRatio":0.002,"assetClass":"Equity","region":"U.S.","size":"Large","style":"Growth"})"},
      {"0P000071W8.TO", "yahoo-finance2/quoteSummary-all-0P000071W8.TO.json",
       R"({"ticker":"0P000071W8.TO","name":"TD US Index e","category":null,"quoteType":"MUTUALFUND",
           "sector":null,"expenseRatio":0,"assetClass":"Equity","region":null,"size":null,"style":null})"},
      // Yahoo's 2026 answers may leave out the list of holdings: the
      // positions alone give the same profile.
      {.symbol = "QQQ",
       .fixture = "yahoo-finance2/quoteSummary-all-QQQ.json",
       .record = R"({"ticker":"QQQ","name":"Invesco QQQ Trust","category":"Large Growth","quoteType":"ETF",
                    "sector":null,"expenseRatio":0.002,"assetClass":"Equity","region":"U.S.","size":"Large",
                    "style":"Growth"})",
       .holdings = false},
      {.symbol = "0P000071W8.TO",
       .fixture = "yahoo-finance2/quoteSummary-all-0P000071W8.TO.json",
       .record = R"({"ticker":"0P000071W8.TO","name":"TD US Index e","category":null,"quoteType":"MUTUALFUND",
                    "sector":null,"expenseRatio":0,"assetClass":"Equity","region":null,"size":null,
                    "style":null})",
       .holdings = false},
  };
  for (const auto& c : cases) {
    // Not const, because a row may take the holdings list out of the decoded summary before the
    // three extracting functions below read it. The fixture itself serves both variants.
    yahoo::QuoteSummary summary = yahoo::decode_quote_summary(testing::fixture_body(c.fixture), c.symbol);
    if (!c.holdings) {
      std::size_t removed = 0;
      for (auto& [name, module] : summary.modules) {
        if (name == "topHoldings") {
          removed += std::erase_if(module.as_object(), [](const auto& m) { return m.first == "holdings"; });
        }
      }
      // Without this check a fixture that lacks the module or the list would let the row pass
      // while testing the same input as the row with holdings.
      ASSERT_EQ(removed, 1u) << c.symbol;
    }
    FakeMarketData fake;
    // All three answers are drawn from one summary, so the test covers the path from the recorded
    // body through the Yahoo decoding to the finished profile, not just the merging of
    // hand-written values.
    fake.script_info(c.symbol, yahoo::security_info(summary));
    fake.script_fund_overview(c.symbol, yahoo::fund_overview_of(summary));
    fake.script_fund_breakdown(c.symbol, yahoo::fund_breakdown_of(summary));
    // These records already contain their ticker, so nothing is inserted as in the table above.
    EXPECT_EQ(json::to_string(profile(fake, ticker(c.symbol))), normalized(c.record))
        << c.symbol << (c.holdings ? "" : " without holdings");
  }
}

TEST(Profile, FailsWhenTheInformationCannotBeRead) {
  FakeMarketData fake;
  fake.script_info("NOPE", Failure(FailureKind::NotFound, "Quote not found for symbol: NOPE"));
  // Catching by hand allows the kind and the message to be checked as well as the type.
  // ADD_FAILURE reports the case where profile() returns normally.
  try {
    profile(fake, ticker("NOPE"));
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind(), FailureKind::NotFound);
    EXPECT_STREQ(f.what(), "Quote not found for symbol: NOPE");
  }
  // The information is read before the overview, and its failure ends the call: unlike the other
  // two answers it is not optional.
  EXPECT_EQ(fake.count("overview"), 0u);
  try {
    // With no "ticker" key the failure's message is just the quoted name of the missing parameter.
    profile(fake, json::Object{});
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_STREQ(f.what(), "'ticker'");
  }
}

}  // namespace
}  // namespace mds::profiles
