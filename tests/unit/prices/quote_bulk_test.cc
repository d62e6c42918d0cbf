// The "quote_bulk" method through the scripted fake: entries as quote answers
// them, request order whatever order the lookups end in, how many run at
// once, the back-off of a throttled symbol while the others go on, and its
// params.
#include "prices/quote_bulk.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_market_data.h"
#include "json/parser.h"
#include "json/writer.h"
#include "prices/quote.h"
#include "profiles/profile_bulk.h"

namespace mds::prices {
namespace {

using marketdata::QuickQuote;
using testing::FakeMarketData;

// The RateLimit kind is what makes quote_bulk back off and try again. The text matters too,
// because one test below expects it verbatim as the entry's error once the retries run out.
const Failure kThrottled(FailureKind::RateLimit,
                         "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)");

// A non-fatal EXPECT cannot stop the caller, so text that does not parse is reported and a null
// value returned instead of dereferencing an empty optional.
json::Value request(const std::string& text) {
  std::optional<json::Value> v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The i-th symbol of numbered(): "S<i>". (Appended rather than added to a
// literal, which makes GCC 12 warn falsely of overlapping copies.)
std::string numbered_symbol(int i) { return std::string("S").append(std::to_string(i)); }

// {"tickers": ["S0", ..., "S<n-1>"], <extra>}
json::Value numbered(int n, const std::string& extra = "") {
  // The comma goes before each symbol but the first, so n = 2 gives "S0","S1" and n = 0 an empty
  // list. The extra text is pasted in as raw JSON members and must not bring its own leading
  // comma.
  std::string tickers;
  for (int i = 0; i < n; ++i) tickers += (i ? ",\"S" : "\"S") + std::to_string(i) + "\"";
  return request("{\"tickers\":[" + tickers + "]" + (extra.empty() ? "" : "," + extra) + "}");
}

// The symbols whose lookups ended, in the order they ended.
std::vector<std::string> ended(const FakeMarketData& fake) {
  std::vector<std::string> out;
  for (const std::string& call : fake.calls()) {
    // The space in the prefix keeps out the "quotes ..." call that asks for many symbols together.
    // Dropping exactly six characters leaves a symbol's own spaces intact, as in " aapl ".
    if (call.starts_with("quote ")) out.push_back(call.substr(6));
  }
  return out;
}

// Returns a marker text when nothing is thrown, so two calls that both succeed compare equal. A
// caller comparing two results must also rule the marker out. Exceptions other than Failure pass
// through to the test framework.
std::string failure_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Failure& failure) {
    return failure.message();
  }
  return "<no failure>";
}

// The expectation is not written out by hand: each ticker is put through quote on the same fake,
// and its answer or failure is wrapped in the shape a bulk entry should have.
TEST(QuoteBulk, EntriesAreWhatQuoteAnswers) {
  FakeMarketData fake;
  fake.script_quote("AAPL", QuickQuote{269.7, "USD", 269.0});
  fake.script_quote("FUND", QuickQuote{11892.19, std::nullopt, 11887.1});
  fake.script_quote("NOPE",
                    Failure(FailureKind::NotFound, "No data found, symbol may be delisted"));
  // A dead symbol's placeholder quote (no value at all), a symbol with spaces
  // and lower case, a duplicate and tickers that are not text.
  const json::Value params = request(
      R"({"tickers":["AAPL","FUND","NOPE","DEAD"," aapl ","AAPL",5,null],"concurrency":3})");
  const json::Array entries = quote_bulk(fake, params).as_array();
  // One lookup per distinct symbol that is text, each used as given.
  EXPECT_EQ(ended(fake), (std::vector<std::string>{"AAPL", "FUND", "NOPE", "DEAD", " aapl "}));

  const json::Array& tickers = params.find("tickers")->as_array();
  ASSERT_EQ(entries.size(), tickers.size());
  for (std::size_t i = 0; i < tickers.size(); ++i) {
    const json::Value one = json::Object{{"ticker", tickers[i]}};
    json::Value expected;
    try {
      // quote throws for NOPE and for the tickers that are not text, which moves the expectation
      // to the failure shape in the handler below.
      expected = json::Object{{"ticker", tickers[i]}, {"ok", true}, {"result", quote(fake, one)}};
    } catch (const Failure& failure) {
      expected = json::Object{{"ticker", tickers[i]}, {"ok", false}, {"error", failure.message()}};
    }
    // Comparing the written text checks the order of the members as well as their values.
    EXPECT_EQ(json::to_string(entries[i]), json::to_string(expected)) << i;
  }
  // Index 6 is the number 5 in the request. Its text is pinned literally because the loop only
  // proves that both methods agree, not what they say.
  EXPECT_EQ(json::to_string(entries[6]),
            R"({"ticker": 5, "ok": false, "error": "'ticker' must be text, not a number"})");
}

// Two symbols are answered by the joint call and two are scripted for single lookups only, so the
// request has to combine both sources and still fill the entries in request order.
TEST(QuoteBulk, SymbolsAnsweredTogetherAreNotLookedUpOneByOne) {
  FakeMarketData fake;
  fake.answer_together("AAPL", QuickQuote{269.7, "USD", 269.0});
  fake.answer_together("OCDO.L", QuickQuote{305.3, "GBp", 301.1});
  fake.script_quote("FUND", QuickQuote{11892.19, "USD", 11887.1});
  fake.script_quote("NOPE", Failure(FailureKind::NotFound, "No data found, symbol may be delisted"));
  const json::Array entries =
      quote_bulk(fake, request(R"({"tickers":["AAPL","FUND",7,"OCDO.L","AAPL","NOPE"],"concurrency":3})"))
          .as_array();
  // Every distinct symbol that is text is asked for together once; only
  // those it did not answer are looked up on their own.
  EXPECT_EQ(fake.count("quotes "), 1u);
  // The joint call comes before any single lookup. It names the symbols in order of first
  // appearance, without the number 7 and the second AAPL, and carries the request's concurrency
  // along.
  EXPECT_EQ(fake.calls().front(), "quotes AAPL,FUND,OCDO.L,NOPE concurrency=3");
  EXPECT_EQ(ended(fake), (std::vector<std::string>{"FUND", "NOPE"}));
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(json::to_string(entries[0]),
            R"({"ticker": "AAPL", "ok": true, "result": {"ticker": "AAPL", "price": 269.7, "currency": "USD", "previousClose": 269.0}})");
  // Index 4 is the repeated AAPL, which must get the jointly fetched answer just as index 0 does.
  EXPECT_EQ(json::to_string(entries[4]), json::to_string(entries[0]));
  // "GBp" has to come through with its lower-case p, so a change that normalises currency codes to
  // upper case would fail here.
  EXPECT_EQ(*entries[3].find("result")->find("currency"), json::Value("GBp"));
  EXPECT_EQ(*entries[1].find("result")->find("price"), json::Value(11892.19));
  EXPECT_EQ(*entries[2].find("ok"), json::Value(false));
  EXPECT_EQ(*entries[5].find("error"), json::Value("No data found, symbol may be delisted"));
}

TEST(QuoteBulk, ARepeatedSymbolIsLookedUpOnceAndEveryRepeatGetsItsEntry) {
  FakeMarketData fake;
  const char* symbols[] = {"AAPL", "MSFT", "NOPE", "QQQ"};
  for (const char* s : {"AAPL", "MSFT", "QQQ"}) fake.script_quote(s, QuickQuote{100.0, "USD", 99.0});
  fake.script_quote("NOPE", Failure(FailureKind::NotFound, "No data found, symbol may be delisted"));
  json::Array tickers;
  // The four symbols take turns, 1250 times each, so the entry at index i belongs to symbol i % 4.
  // For example, index 4998 is NOPE, like index 2.
  for (int i = 0; i < 5000; ++i) tickers.emplace_back(symbols[i % 4]);
  json::Value params = request(R"({"concurrency":8})");
  json::set(params.as_object(), "tickers", tickers);
  const json::Array entries = quote_bulk(fake, params).as_array();
  // Four lookups for 5000 tickers, even with eight allowed at once: a repeat must not start a
  // second lookup while the first is still running.
  EXPECT_EQ(ended(fake).size(), 4u);
  ASSERT_EQ(entries.size(), 5000u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // ASSERT stops at the first mismatch, where EXPECT could print thousands of them.
    ASSERT_EQ(json::to_string(entries[i]), json::to_string(entries[i % 4])) << i;
  }
  // Index 2 is NOPE, so the loop above has also shown that a failure is shared among repeats, not
  // only a success.
  EXPECT_EQ(*entries[2].find("ok"), json::Value(false));
}

TEST(QuoteBulk, KeepsRequestOrderWhenLaterSymbolsEndFirst) {
  FakeMarketData fake;
  fake.set_newest_first(true);
  for (int i = 0; i < 5; ++i) {
    // The price encodes the index, so an entry that received another symbol's result is noticed
    // even when its ticker is right.
    fake.script_quote(numbered_symbol(i), QuickQuote{100.0 + i, "USD", 99.0});
  }
  const json::Array entries = quote_bulk(fake, numbered(5, R"("concurrency":3)")).as_array();
  ASSERT_EQ(entries.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(*entries[i].find("ticker"), json::Value(numbered_symbol(i)));
    EXPECT_EQ(*entries[i].find("result")->find("price"), json::Value(100.0 + i));
  }
  // With three at once, S0, S1 and S2 start together. The newest, S2, ends first and lets S3 in,
  // which ends next and lets S4 in; after that only S1 and then S0 remain.
  EXPECT_EQ(ended(fake), (std::vector<std::string>{"S2", "S3", "S4", "S1", "S0"}));
}

// Thirty distinct symbols are more than the cap of 20, so each limit can really be reached. 50 is
// cut to 20, the text "3" counts as a number, 2.9 is truncated to 2, and no value at all means 8.
TEST(QuoteBulk, RunsAsManyLookupsAtOnceAsAskedUpToTwenty) {
  const struct {
    const char* params;
    std::size_t at_once;
  } cases[] = {
      {R"("concurrency":50)", 20}, {R"("concurrency":20)", 20}, {R"("concurrency":"3")", 3},
      {R"("concurrency":2.9)", 2}, {R"("concurrency":1)", 1},   {"", 8},
  };
  for (const auto& c : cases) {
    FakeMarketData fake;
    EXPECT_EQ(quote_bulk(fake, numbered(30, c.params)).as_array().size(), 30u) << c.params;
    EXPECT_EQ(fake.peak_in_flight(), c.at_once) << c.params;
  }
}

TEST(QuoteBulk, AThrottledSymbolWaitsItsBackOffWhileTheOthersGoOn) {
  FakeMarketData fake;
  // Scripted answers are served in the order they were added: two refusals, then the quote on the
  // third attempt.
  fake.script_quote("S0", kThrottled);
  fake.script_quote("S0", kThrottled);
  fake.script_quote("S0", QuickQuote{10.0, "EUR", 9.0});
  const json::Array entries = quote_bulk(fake, numbered(3, R"("concurrency":1)")).as_array();
  EXPECT_EQ(
      json::to_string(entries[0]),
      R"({"ticker": "S0", "ok": true, "result": {"ticker": "S0", "price": 10.0, "currency": "EUR", "previousClose": 9.0}})");
  // Even with a single slot, S0 does not hold it while it waits: S1 and S2 are looked up between
  // its first and second attempts.
  EXPECT_EQ(ended(fake), (std::vector<std::string>{"S0", "S1", "S2", "S0", "S0"}));
  // The back-off of 1 s, then 2 s, each with half of it again as jitter; the
  // time the others took counts toward the first.
  const std::vector<double> sleeps = fake.fake_clock().sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  // The tolerance is needed because time spent on the other symbols is taken off the wait, so the
  // recorded sleep may fall slightly short of 1 + 0.5 = 1.5 s.
  EXPECT_NEAR(sleeps[0], 1.5, 0.1);
  EXPECT_NEAR(sleeps[1], 3.0, 0.1);
}

// The expected sleeps double from 1 s, one per retry. No value means four retries, the text "2"
// means two, and a negative number behaves like 0, giving one attempt and no wait.
TEST(QuoteBulk, AThrottledSymbolIsTriedMaxRetriesTimesMoreWithTheBackOff) {
  const struct {
    const char* params;
    std::vector<double> sleeps;  // with no jitter
  } cases[] = {
      {"", {1, 2, 4, 8}},
      {R"("max_retries":"2")", {1, 2}},
      {R"("max_retries":0)", {}},
      {R"("max_retries":-3)", {}},
  };
  for (const auto& c : cases) {
    FakeMarketData fake;
    fake.fake_clock().set_jitter_fraction(0);
    // One scripted refusal is enough, since the fake goes on serving the last answer it was given
    // for a symbol.
    fake.script_quote("S0", kThrottled);
    const json::Value entries = quote_bulk(fake, numbered(1, c.params));
    EXPECT_EQ(
        json::to_string(entries),
        R"j([{"ticker": "S0", "ok": false, "error": "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)"}])j")
        << c.params;
    // The first attempt is not a retry, so there is one lookup more than there are sleeps: five
    // for the default of four retries.
    EXPECT_EQ(fake.count("quote S0"), c.sleeps.size() + 1) << c.params;
    const std::vector<double> sleeps = fake.fake_clock().sleeps();
    // The loop below indexes both lists by the recorded length, so unequal lengths must end the
    // test here.
    ASSERT_EQ(sleeps.size(), c.sleeps.size()) << c.params;
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      EXPECT_NEAR(sleeps[i], c.sleeps[i], 0.1) << c.params;
    }
  }
}

// The failure's kind alone decides whether a symbol is tried again. The breaker's message opens
// with the same "Too Many Requests" as real throttling, so matching on the text would wrongly
// retry it.
TEST(QuoteBulk, OtherFailuresAreFinal) {
  const Failure failures[] = {
      // The client's breaker sent nothing, and sends nothing until the time it gives.
      Failure(FailureKind::BreakerOpen,
              "Too Many Requests: Yahoo Finance throttled the last requests "
              "one after another; nothing is sent to Yahoo until 06:05:50 "
              "UTC (in 60 s)"),
      Failure(FailureKind::NotFound, "No data found, symbol may be delisted"),
      // Yahoo's 500 for a symbol holding "429": the client's text is not read for throttling.
      Failure(FailureKind::HttpError, "HTTP 500 from Yahoo Finance for chart of 4290.T"),
      Failure(FailureKind::Network,
              "could not connect to the server (https://query2.finance.yahoo.com:443)"),
      Failure(FailureKind::BadReply, "malformed chart reply from Yahoo Finance for S0: not JSON"),
  };
  for (const Failure& failure : failures) {
    FakeMarketData fake;
    fake.script_quote("S0", failure);
    const json::Array entries = quote_bulk(fake, numbered(2)).as_array();
    EXPECT_EQ(*entries[0].find("error"), json::Value(failure.message()));
    // S1 has no scripted answer and still succeeds, which shows that a failure, even the
    // breaker's, stays with its own symbol and does not end the request.
    EXPECT_EQ(*entries[1].find("ok"), json::Value(true)) << failure.message();
    EXPECT_EQ(fake.count("quote S0"), 1u) << failure.message();
    EXPECT_TRUE(fake.fake_clock().sleeps().empty()) << failure.message();
  }
}

TEST(QuoteBulk, EmptyListAsksForNothing) {
  FakeMarketData fake;
  EXPECT_EQ(quote_bulk(fake, request(R"({"tickers":[],"concurrency":5})")),
            json::Value(json::Array{}));
  // Not even the joint call may go out for an empty list, although a concurrency was given.
  EXPECT_TRUE(fake.calls().empty());
}

// Expected texts are taken from profile_bulk itself, so the two methods cannot drift apart in how
// they refuse params. The wording is pinned in that method's own tests.
TEST(QuoteBulk, RefusesUnusableParamsWithTheTextsOfProfileBulk) {
  const char* cases[] = {
      R"({"tickers":["A"],"concurrency":0})",
      R"({"tickers":["A"],"concurrency":"-2"})",
      R"({"tickers":["A"],"concurrency":null})",
      R"({"tickers":["A"],"concurrency":"2.5"})",
      R"({"tickers":["A"],"concurrency":true})",
      R"({"tickers":["A"],"max_retries":{}})",
      R"({"tickers":["A"],"max_retries":1e999})",
      R"({"concurrency":2})",
      R"({"tickers":"AAPL"})",
      R"({"tickers":null})",
  };
  for (const char* params : cases) {
    FakeMarketData fake;
    const std::string error = failure_text([&] { quote_bulk(fake, request(params)); });
    EXPECT_EQ(error, failure_text([&] { profiles::profile_bulk(fake, request(params)); }))
        << params;
    // Without this, a case that both methods accepted would pass the comparison above, because
    // both sides would hold the same marker.
    EXPECT_NE(error, "<no failure>") << params;
    // Both methods ran on this fake, so an empty record shows that each checks its params before
    // making any call.
    EXPECT_TRUE(fake.calls().empty()) << params;
  }
}

}  // namespace
}  // namespace mds::prices
