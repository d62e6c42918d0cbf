// The dividends_bulk handler against the scripted client: what it answers,
// which lookups it makes at once, with which waits, and when it fails.
#include "prices/dividends.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/failure.h"
#include "failure_of.h"
#include "fake_market_data.h"
#include "json_text.h"

namespace mds::prices {
namespace {

using marketdata::Distributions;
using testing::failure_of;
using testing::FakeMarketData;
using testing::Outcome;
using testing::params_of;
using testing::text_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Neither infinity nor NaN can be written as a JSON number, so amounts like these have to be
// dropped before the answer is built.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(DividendsBulk, AnswersEachSymbolsHistoryWithUsableAmountsOnly) {
  FakeMarketData fake;
  // Of the seven dividends only 1e-9 and 3.1 are finite and above zero, so only they may come
  // through. The tiny 1e-9 shows that the limit is zero itself and that amounts are not rounded.
  // The capital gains follow the same rule: 0.5 stays and NaN goes.
  fake.script_distributions(
      "OCDO.L", Distributions{.currency = "GBp",
                              .dividends = {{"2001-01-02", kNaN},
                                            {"2002-01-02", kInf},
                                            {"2003-01-02", -kInf},
                                            {"2004-01-02", 0},
                                            {"2005-01-03", -2},
                                            {"2006-01-03", 1e-9},
                                            {"2007-01-03", 3.1}},
                              .capital_gains = {{"2006-12-20", 0.5}, {"2007-12-19", kNaN}}});
  // The script is stored under "OCDO.L" and the request says "ocdo.l", so the symbol has to be
  // upper-cased before the lookup. "nosuch" has no script and still gets an entry, with null for
  // its currency.
  const json::Value result = dividends_bulk(fake, params_of(R"({"tickers":["ocdo.l","nosuch"]})"));
  EXPECT_EQ(text_of(result),
            R"({"tickers": ["OCDO.L", "NOSUCH"], "results": {"OCDO.L": {"currency": "GBp", )"
            R"("dividends": [{"date": "2006-01-03", "amount": 1e-09}, {"date": "2007-01-03", "amount": 3.1}], )"
            R"("capitalGains": [{"date": "2006-12-20", "amount": 0.5}]}, )"
            R"("NOSUCH": {"currency": null, "dividends": [], "capitalGains": []}}})");
}

TEST(DividendsBulk, CleansTheListAndAsksEachSymbolOnce) {
  FakeMarketData fake;
  fake.script_distributions("MSFT", Distributions{.currency = "USD", .dividends = {{"2021-02-17", 0.56}}});
  // Six entries go in. The blank and the empty one are dropped, 7203 becomes text and the rest is
  // upper-cased, which leaves four. "msft" and "MSFT" are then the same symbol: the echoed list
  // keeps both, while the results hold one entry, in the order of first appearance.
  const json::Value result =
      dividends_bulk(fake, params_of(R"({"tickers":["msft"," ","",7203,"MSFT","aapl"]})"));
  EXPECT_EQ(text_of(*result.find("tickers")), R"(["MSFT", "7203", "MSFT", "AAPL"])");
  const json::Object& results = result.find("results")->as_object();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].first, "MSFT");
  EXPECT_EQ(text_of(results[0].second),
            R"({"currency": "USD", "dividends": [{"date": "2021-02-17", "amount": 0.56}], "capitalGains": []})");
  EXPECT_EQ(results[1].first, "7203");
  EXPECT_EQ(results[2].first, "AAPL");
  EXPECT_EQ(fake.count("distributions "), 3u);
  EXPECT_EQ(fake.count("distributions MSFT"), 1u);

  // Nothing to look up: no lookup, and the params are checked all the same.
  FakeMarketData idle;
  // One client serves all four requests, so the single check after the loop covers them together:
  // key absent, empty list, null and a list of blanks.
  for (const char* params : {"{}", R"({"tickers":[]})", R"({"tickers":null})", R"({"tickers":[" "]})"}) {
    SCOPED_TRACE(params);
    EXPECT_EQ(text_of(dividends_bulk(idle, params_of(params))), R"({"tickers": [], "results": {}})");
  }
  EXPECT_TRUE(idle.calls().empty());
  EXPECT_EQ(failure_of([&] { dividends_bulk(idle, params_of(R"({"concurrency":0})")); }).message(),
            "'concurrency' must be at least 1, not 0");
}

TEST(DividendsBulk, RefusesEntriesThatAreNotSymbolsBeforeAnyLookup) {
  // The number in brackets is the entry's place in the list as sent, from 0: ["AAPL",null] fails
  // at 1. Null is refused for "concurrency", though "tickers" may be null.
  const struct {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"tickers":"AAPL"})", "'tickers' must be a list of symbols"},
      {R"({"tickers":["AAPL",null]})", "'tickers'[1] must be text, not null"},
      {R"({"tickers":[true]})", "'tickers'[0] must be text, not a boolean"},
      {R"({"tickers":[["AAPL"]]})", "'tickers'[0] must be text, not a list"},
      {R"({"tickers":[{}]})", "'tickers'[0] must be text, not an object"},
      {R"({"tickers":["AAPL"],"concurrency":null})", "'concurrency' must be a whole number, not null"},
      {R"({"tickers":["AAPL"],"concurrency":-1})", "'concurrency' must be at least 1, not -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    FakeMarketData fake;
    const Failure failure = failure_of([&] { dividends_bulk(fake, params_of(c.params)); });
    EXPECT_EQ(failure.kind(), FailureKind::BadParam);
    EXPECT_EQ(failure.message(), c.error);
    EXPECT_TRUE(fake.calls().empty());
  }
}

TEST(DividendsBulk, RunsAtMostConcurrencyLookupsAtOnce) {
  std::string tickers;
  // Gives "S0","S1" up to "S29", with a comma before each but the first. Thirty distinct symbols
  // are more than the highest expected peak of 20, so the limit and not the length of the list
  // decides the peak.
  for (int i = 0; i < 30; ++i) tickers += std::string(i ? "," : "") + "\"S" + std::to_string(i) + "\"";
  const struct {
    const char* concurrency;  // the param's JSON text; nullptr: absent
    // Without the param 8 run at once. The text "5" counts as 5, 2.9 is cut to 2, and 50 is held
    // to a ceiling of 20.
    std::size_t peak;
  } cases[] = {{nullptr, 8}, {"3", 3}, {"\"5\"", 5}, {"2.9", 2}, {"50", 20}, {"1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.concurrency ? c.concurrency : "default");
    FakeMarketData fake;
    const std::string params = "{\"tickers\":[" + tickers + "]" +
                               (c.concurrency ? std::string(",\"concurrency\":") + c.concurrency : "") + "}";
    dividends_bulk(fake, params_of(params.c_str()));
    // Equality checks both sides: going over the limit fails, and so does running fewer lookups
    // together than the limit allows.
    EXPECT_EQ(fake.peak_in_flight(), c.peak);
    EXPECT_EQ(fake.count("distributions "), 30u);
  }
}

TEST(DividendsBulk, RetriesALookupWithoutAnAnswerAndFailsNamingItsSymbol) {
  // The kind of failure decides the retries. Network and BadReply get one more lookup after 0.75
  // s, RateLimit gets up to four with growing waits, and BreakerOpen gets none.
  const Failure reset(FailureKind::Network, "the connection broke before an answer (http://x:1)");
  const Failure throttled(FailureKind::RateLimit, "Too Many Requests: Yahoo Finance is throttling requests");
  const Failure breaker(FailureKind::BreakerOpen, "Too Many Requests: nothing is sent to Yahoo until 14:05:00 UTC");
  const Failure bad_reply(FailureKind::BadReply, "malformed chart reply from Yahoo Finance for MSFT: not JSON");
  const Distributions paid{.currency = "USD", .dividends = {{"2021-02-17", 0.56}}};
  struct Case {
    const char* name;
    std::vector<Outcome<Distributions>> answers;  // MSFT's, in order; the last one stays
    std::size_t lookups;                           // of MSFT
    std::vector<double> sleeps;
    const char* error;  // nullptr: answered with MSFT's dividend
  };
  // Five lookups have four waits between them: the bases 1, 2, 4 and 8 s, each with half of itself
  // added, give 1.5, 3, 6 and 12 s.
  const Case cases[] = {
      {"answered at once", {paid}, 1, {}, nullptr},
      {"not answered once", {reset, paid}, 2, {0.75}, nullptr},
      {"malformed once", {bad_reply, paid}, 2, {0.75}, nullptr},
      {"not answered twice", {reset}, 2, {0.75},
       "dividend history of MSFT: the connection broke before an answer (http://x:1)"},
      // The back-off with jitter at half: 1 s plus 0.5 s, doubling.
      {"throttled twice", {throttled, throttled, paid}, 3, {1.5, 3.0}, nullptr},
      {"throttled after every back-off", {throttled}, 5, {1.5, 3.0, 6.0, 12.0},
       "dividend history of MSFT: Too Many Requests: Yahoo Finance is throttling requests"},
      {"refused by the breaker", {breaker}, 1, {},
       "dividend history of MSFT: Too Many Requests: nothing is sent to Yahoo until 14:05:00 UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMarketData fake;
    for (const auto& answer : c.answers) fake.script_distributions("MSFT", answer);
    // MSFT stands between two symbols that have no script and need no retry, so the recorded waits
    // are MSFT's alone and a failure has to name the right symbol.
    const json::Value params = params_of(R"({"tickers":["AAPL","MSFT","TSLA"]})");
    if (c.error) {
      const Failure failure = failure_of([&] { dividends_bulk(fake, params); });
      EXPECT_EQ(failure.message(), c.error);
      // The symbol is put in front of the message, but the kind stays that of the last scripted
      // answer. A case with an error must therefore end in a Failure, or std::get throws.
      EXPECT_EQ(failure.kind(), std::get<Failure>(c.answers.back()).kind());
    } else {
      const json::Value result = dividends_bulk(fake, params);
      EXPECT_EQ(text_of(*result.find("results")->find("MSFT")->find("dividends")),
                R"([{"date": "2021-02-17", "amount": 0.56}])");
      EXPECT_EQ(fake.count("distributions AAPL") + fake.count("distributions TSLA"), 2u);
    }
    EXPECT_EQ(fake.count("distributions MSFT"), c.lookups);
    // A wait is what is left of it on the monotonic clock, which real time moves too.
    const std::vector<double> sleeps = fake.fake_clock().sleeps();
    ASSERT_EQ(sleeps.size(), c.sleeps.size());
    for (std::size_t i = 0; i < sleeps.size(); ++i) EXPECT_NEAR(sleeps[i], c.sleeps[i], 0.05);
  }
}

TEST(DividendsBulk, AnUnknownSymbolHasEmptyListsWithoutARetry) {
  FakeMarketData fake;
  // NotFound counts as an answer, unlike the Network failure above: one lookup, no wait, and the
  // same entry that a symbol without data gets.
  fake.script_distributions("NOPE", Failure(FailureKind::NotFound, "No data found, symbol may be delisted"));
  EXPECT_EQ(text_of(*dividends_bulk(fake, params_of(R"({"tickers":["NOPE"]})")).find("results")),
            R"({"NOPE": {"currency": null, "dividends": [], "capitalGains": []}})");
  EXPECT_EQ(fake.count("distributions NOPE"), 1u);
  EXPECT_TRUE(fake.fake_clock().sleeps().empty());
}

}  // namespace
}  // namespace mds::prices
