// Split histories and the splits_bulk handler against the scripted client:
// which calls they make, with which waits, and what they answer.
#include "prices/splits.h"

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

using marketdata::SplitSeries;
using testing::failure_of;
using testing::FakeMarketData;
using testing::params_of;
using testing::text_of;

// NaN makes every ordered comparison false, so a filter that only rejected ratio <= 0 would let it
// through. That is why it appears among the bad inputs below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(FetchSplits, FiltersRatiosAndRetriesOnce) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    // Served one after another, each being either a series or a Failure, so a failure followed by
    // a series describes a retry that succeeds.
    std::vector<testing::Outcome<SplitSeries>> answers;
    const char* splits;
    std::vector<double> sleeps;
  };
  // A ratio of 1 changes no share count and is dropped, while 2.0 and the reverse split 0.1 stay.
  // NotFound is the one failure here that counts as an answer: it gives an empty list at once,
  // without the 0.75 s wait and second attempt that the network failure gets.
  const Case cases[] = {
      {.name = "forward, reverse and a ratio of 1",
       .answers = {SplitSeries{{"2020-08-31", 2.0}, {"2021-01-04", 1.0}, {"2022-05-02", 0.1}}},
       .splits = R"([{"date": "2020-08-31", "ratio": 2.0}, {"date": "2022-05-02", "ratio": 0.1}])",
       .sleeps = {}},
      {.name = "ratios that are not finite and positive",
       .answers = {SplitSeries{{"2001-01-02", kNaN},
                               {"2002-01-02", inf},
                               {"2003-01-02", 0},
                               {"2004-01-02", -2},
                               {"2005-01-03", 1.5}}},
       .splits = R"([{"date": "2005-01-03", "ratio": 1.5}])",
       .sleeps = {}},
      {.name = "no splits", .answers = {SplitSeries{}}, .splits = "[]", .sleeps = {}},
      {.name = "first attempt fails",
       .answers = {Failure(FailureKind::Network, "reset"), SplitSeries{{"2020-08-31", 4.0}}},
       .splits = R"([{"date": "2020-08-31", "ratio": 4.0}])",
       .sleeps = {0.75}},
      {.name = "a symbol Yahoo does not know",
       .answers = {Failure(FailureKind::NotFound, "No data found, symbol may be delisted")},
       .splits = "[]",
       .sleeps = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMarketData fake;
    for (const auto& a : c.answers) fake.script_splits("TSLA", a);
    EXPECT_EQ(text_of(_fetch_splits(fake, "TSLA")), c.splits);
    // Exact comparison of doubles is fine here, because 0.75 has an exact binary representation
    // and the fake clock records the wait instead of measuring it.
    EXPECT_EQ(fake.fake_clock().sleeps(), c.sleeps);
    EXPECT_EQ(fake.count("open TSLA"), fake.count("splits TSLA"));  // a fresh handle each time
  }
}

// Covers the failures that must surface, unlike NotFound, which gives an empty list. Each is
// looked up twice with 0.75 s between, except for the breaker's refusal, which ends after a single
// lookup.
TEST(FetchSplits, ALookupWithoutAnAnswerFailsNamingTheSymbol) {
  // An empty list would read as "no splits" and make the host turn every
  // earlier close into a wrong as-traded one. Kind and network cause are kept
  // (hosts read the kind; "Too Many Requests" stays in the text).
  struct Case {
    const char* name;
    Failure failure;
    std::size_t lookups;
    std::vector<double> sleeps;
  };
  const Case cases[] = {
      {.name = "no connection",
       .failure = Failure(FailureKind::Network, "could not connect to the server (http://127.0.0.1:9)",
                          NetworkCause::kConnect),
       .lookups = 2,
       .sleeps = {0.75}},
      {.name = "5xx",
       .failure = Failure(FailureKind::HttpError, "HTTP 500 from Yahoo Finance for chart of TSLA"),
       .lookups = 2,
       .sleeps = {0.75}},
      {.name = "malformed answer",
       .failure = Failure(FailureKind::BadReply, "malformed chart reply from Yahoo Finance for TSLA: x"),
       .lookups = 2,
       .sleeps = {0.75}},
      {.name = "throttling",
       .failure = Failure(FailureKind::RateLimit, "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)"),
       .lookups = 2,
       .sleeps = {0.75}},
      {.name = "the breaker, which sent nothing: not asked again",
       .failure = Failure(FailureKind::BreakerOpen,
                          "Too Many Requests: ...; nothing is sent to Yahoo until 06:05:50 UTC (in 60 s)"),
       .lookups = 1,
       .sleeps = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMarketData fake;
    // Scripted once but served to both attempts, so the second lookup fails the same way and the
    // failure has to come out.
    fake.script_splits("TSLA", c.failure);
    const Failure failure = failure_of([&] { _fetch_splits(fake, "TSLA"); });
    EXPECT_EQ(failure.kind(), c.failure.kind());
    EXPECT_EQ(failure.network_cause(), c.failure.network_cause());
    // Only the text gains a prefix, as in "split history of TSLA: HTTP 500 from Yahoo Finance for
    // chart of TSLA". The kind and network cause checked above must survive the rewrapping.
    EXPECT_EQ(failure.message(), "split history of TSLA: " + c.failure.message());
    EXPECT_EQ(fake.count("splits TSLA"), c.lookups);
    EXPECT_EQ(fake.fake_clock().sleeps(), c.sleeps);
  }
}

// Unlike quote_bulk, which gives each symbol its own ok or error, splits_bulk has no place for a
// partial result: one symbol without an answer makes the whole request throw.
TEST(SplitsBulk, ALookupWithoutAnAnswerFailsTheRequest) {
  const Failure refusal(FailureKind::BreakerOpen,
                        "Too Many Requests: ...; nothing is sent to Yahoo until 06:05:50 UTC (in 60 s)");
  const Failure reset(FailureKind::Network, "the connection broke before an answer (http://127.0.0.1:9)",
                      NetworkCause::kConnect);
  // The braces copy both failures into a list that lives as long as the loop, so the reference
  // stays valid. One cause is refused at once and the other only after a retry, and both must end
  // the request.
  for (const Failure& cause : {refusal, reset}) {
    SCOPED_TRACE(cause.message());
    FakeMarketData fake;
    // An empty series is a valid answer, so the request gets past AAPL and fails at MSFT.
    fake.script_splits("AAPL", SplitSeries{});
    fake.script_splits("MSFT", cause);
    const Failure failure =
        failure_of([&] { splits_bulk(fake, params_of(R"({"tickers":["AAPL","MSFT","TSLA"]})")); });
    EXPECT_EQ(failure.kind(), cause.kind());
    EXPECT_EQ(failure.message(), "split history of MSFT: " + cause.message());
    // Symbols are fetched in order and the first failure stops the run, so TSLA, which comes after
    // MSFT, is never asked for.
    EXPECT_EQ(fake.count("splits TSLA"), 0u);
  }
}

TEST(FinitePositive, KeepsOnlyFinitePositiveNumbers) {
  EXPECT_EQ(_finite_positive(4.0), 4.0);
  // There is no lower threshold: a value as tiny as 1e-300 is still positive and comes back
  // unchanged.
  EXPECT_EQ(_finite_positive(1e-300), 1e-300);
  // Negative zero is listed because it equals 0.0 and so is not positive, whatever its sign bit
  // says.
  for (double bad : {0.0, -0.0, -1.0, kNaN, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(_finite_positive(bad), std::nullopt) << bad;
  }
}

// Blank entries are dropped, including a tab or a no-break space, and the rest are upper-cased but
// not trimmed, so " aapl " becomes " AAPL ". The pause of 0.3 s falls between fetches only: three
// symbols wait 0.6 s, one or none waits nothing.
TEST(SplitsBulk, CleansTheListAndPacesTheFetches) {
  struct Case {
    const char* params;
    // Can be longer than the result keys: "msft" and "MSFT" become the same symbol and are fetched
    // twice, but the results object holds that key once.
    std::vector<std::string> fetched;  // symbols asked for, in order
    const char* tickers;
    const char* result_keys;
    double waited;
  };
  const Case cases[] = {
      {.params = R"({"tickers":[" aapl ", "", "  ", "fxaix"]})",
       .fetched = {" AAPL ", "FXAIX"},
       .tickers = R"([" AAPL ", "FXAIX"])",
       .result_keys = R"([" AAPL ", "FXAIX"])",
       .waited = 0.3},
      {.params = "{}", .fetched = {}, .tickers = "[]", .result_keys = "[]", .waited = 0},
      {.params = R"({"tickers":null})",
       .fetched = {},
       .tickers = "[]",
       .result_keys = "[]",
       .waited = 0},
      {.params = R"({"tickers":["\u00a0", "\t"]})",
       .fetched = {},
       .tickers = "[]",
       .result_keys = "[]",
       .waited = 0},
      {.params = R"({"tickers":["a", "b", "c"]})",
       .fetched = {"A", "B", "C"},
       .tickers = R"(["A", "B", "C"])",
       .result_keys = R"(["A", "B", "C"])",
       .waited = 0.6},
      {.params = R"({"tickers":["msft", "MSFT"]})",
       .fetched = {"MSFT", "MSFT"},
       .tickers = R"(["MSFT", "MSFT"])",
       .result_keys = R"(["MSFT"])",
       .waited = 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    FakeMarketData fake;
    const json::Value result = splits_bulk(fake, params_of(c.params));
    std::vector<std::string> calls;
    // Each symbol is opened and then asked for its splits before the next one starts, so the
    // expected record alternates between the two calls.
    for (const std::string& s : c.fetched) calls.insert(calls.end(), {"open " + s, "splits " + s});
    EXPECT_EQ(fake.calls(), calls);
    // The total is a sum of 0.3 s pauses, which binary floating point cannot hold exactly, so the
    // comparison allows for rounding.
    EXPECT_DOUBLE_EQ(fake.fake_clock().total_sleep(), c.waited);
    EXPECT_EQ(text_of(*result.find("tickers")), c.tickers);
    json::Array keys;
    for (const auto& [key, value] : result.find("results")->as_object()) {
      keys.emplace_back(key);
      // No splits are scripted, so each symbol that was fetched must still appear, with an empty
      // list as its value.
      EXPECT_EQ(text_of(value), "[]");
    }
    EXPECT_EQ(text_of(keys), c.result_keys);
  }
  FakeMarketData fake;
  // A missing or null "tickers" counts as an empty list in the cases above, but a bare string is
  // refused and not taken as a single symbol.
  EXPECT_EQ(failure_of([&] { splits_bulk(fake, params_of(R"({"tickers":"AAPL"})")); }).kind(),
            FailureKind::BadParam);
}

}  // namespace
}  // namespace mds::prices
