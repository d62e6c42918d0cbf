// The "search" method through the scripted fake: its params and their
// failures, the query the client is asked, and the result's form.
#include "search/search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure_of.h"
#include "fake_market_data.h"
#include "json/parser.h"
#include "json/writer.h"

namespace mds::search {
namespace {

using marketdata::SearchMatch;
using testing::FakeMarketData;
using testing::failure_of;

// Text that does not parse is recorded as a non-fatal failure with the text itself, and the caller
// gets a default value, so a typo in a test never dereferences an empty optional. ASSERT_TRUE
// would not compile here, since it returns without a value.
json::Value request(const std::string& text) {
  std::optional<json::Value> v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(Search, AsksForTheTrimmedQueryAndAnswersTheQueryAsGiven) {
  FakeMarketData fake;
  // The second match sets its symbol alone; the fields left at their defaults must come out as
  // null, not be dropped from the object.
  fake.script_search("Apple Inc", std::vector<SearchMatch>{
                                      {.symbol = "AAPL", .name = "Apple Inc.", .type = "EQUITY", .exchange = "NASDAQ"},
                                      {.symbol = "APC.DE"},
                                  });
  const json::Value result = search(fake, request(R"({"query": " Apple Inc\u00a0"})"));
  // The request names no limit, so the 10 here is the default.
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"search Apple Inc limit=10"});
  EXPECT_EQ(json::to_string(result),
            R"({"query": " Apple Inc\u00a0", "results": [)"
            R"({"symbol": "AAPL", "name": "Apple Inc.", "type": "EQUITY", "exchange": "NASDAQ"}, )"
            R"({"symbol": "APC.DE", "name": null, "type": null, "exchange": null}]})");
}

TEST(Search, NothingFoundIsAnEmptyList) {
  // With no script set, the fake has no match to give; the answer must still hold a results list
  // rather than null or a failure.
  FakeMarketData fake;
  EXPECT_EQ(json::to_string(search(fake, request(R"({"query": "NO0010123060"})"))),
            R"({"query": "NO0010123060", "results": []})");
}

TEST(Search, LimitIsPassedOnAndHeld) {
  // A limit may come as text, "3" giving 3, and a fraction is cut rather than rounded, 2.9 giving
  // 2.
  const struct {
    const char* params;
    std::size_t asked;
  } cases[] = {
      {R"({"query": "x", "limit": 1})", 1},
      {R"({"query": "x", "limit": 25})", 25},
      {R"({"query": "x", "limit": "3"})", 3},
      {R"({"query": "x", "limit": 2.9})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    // A fresh fake for each row keeps calls() down to that row's single request.
    FakeMarketData fake;
    // A client that answers more than it was asked for is cut to the limit.
    fake.script_search("x", std::vector<SearchMatch>(30, SearchMatch{.symbol = "X"}));
    const json::Value result = search(fake, request(c.params));
    EXPECT_EQ(fake.calls(), std::vector<std::string>{"search x limit=" + std::to_string(c.asked)});
    // Thirty scripted matches exceed even the highest limit of 25, so each row needs its list
    // shortened, the first from 30 to 1.
    EXPECT_EQ(result.find("results")->as_array().size(), c.asked);
  }
}

TEST(Search, QueryOfAHundredCharactersIsTaken) {
  FakeMarketData fake;
  std::string hundred;
  // The query comes to 200 bytes, so a length check counting bytes would refuse it.
  for (int i = 0; i < 100; ++i) hundred += "\xc3\xa9";  // é: two bytes, one character
  // The four spaces around it make 104 characters, which pass only because the length is taken
  // after trimming.
  search(fake, json::Object{{"query", "  " + hundred + "  "}});
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"search " + hundred + " limit=10"});
}

TEST(Search, BadParamsFailNamingTheKeyBeforeAnyRequest) {
  const struct {
    json::Value params;
    FailureKind kind;
    // The whole message is compared, so a change of wording breaks the row. For limit, a number
    // out of range is told the range, while null, unreadable text or a list is told the type.
    const char* text;
  } cases[] = {
      {request("{}"), FailureKind::MissingKey, "'query'"},
      {request(R"({"query": null})"), FailureKind::BadParam, "'query' must be text, not null"},
      {request(R"({"query": 7203})"), FailureKind::BadParam, "'query' must be text, not a number"},
      {request(R"({"query": ""})"), FailureKind::BadParam,
       "'query' must be 1 to 100 characters long once trimmed, not 0"},
      {request(R"({"query": " \t\u00a0 "})"), FailureKind::BadParam,
       "'query' must be 1 to 100 characters long once trimmed, not 0"},
      {json::Object{{"query", std::string(101, 'a')}}, FailureKind::BadParam,
       "'query' must be 1 to 100 characters long once trimmed, not 101"},
      {request(R"({"query": "x", "limit": 0})"), FailureKind::BadParam,
       "'limit' must be a whole number from 1 to 25, not 0"},
      {request(R"({"query": "x", "limit": 26})"), FailureKind::BadParam,
       "'limit' must be a whole number from 1 to 25, not 26"},
      {request(R"({"query": "x", "limit": -1})"), FailureKind::BadParam,
       "'limit' must be a whole number from 1 to 25, not -1"},
      {request(R"({"query": "x", "limit": null})"), FailureKind::BadParam,
       "'limit' must be a whole number, not null"},
      {request(R"({"query": "x", "limit": "ten"})"), FailureKind::BadParam,
       "'limit' must be a whole number, not \"ten\""},
      {request(R"({"query": "x", "limit": [5]})"), FailureKind::BadParam,
       "'limit' must be a whole number, not a list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_string(c.params));
    FakeMarketData fake;
    const Failure failure = failure_of([&] { search(fake, c.params); });
    EXPECT_EQ(failure.kind(), c.kind);
    EXPECT_EQ(failure.message(), c.text);
    // An empty call list shows that the params were checked before the client was asked.
    EXPECT_TRUE(fake.calls().empty());
  }
}

TEST(Search, ClientFailuresPropagate) {
  FakeMarketData fake;
  const Failure throttled(FailureKind::RateLimit,
                          "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)");
  // A failure scripted in place of matches is what the fake raises for this query; search must let
  // it through with its kind and message unchanged.
  fake.script_search("AAPL", throttled);
  const Failure failure = failure_of([&] { search(fake, request(R"({"query": "AAPL"})")); });
  EXPECT_EQ(failure.kind(), throttled.kind());
  EXPECT_EQ(failure.message(), throttled.message());
}

}  // namespace
}  // namespace mds::search
