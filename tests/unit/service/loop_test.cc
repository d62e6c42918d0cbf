/*
 * Feeds single request lines to a Responder and compares the exact response text, with a scripted
 * fake in place of the market data client. A line passes through parsing, then client set-up, then
 * dispatch to the method, and the tests pin what each stage does on failure: no answer for an
 * unparsable line, an error line for the rest. Set-up happens on the first parsed request and its
 * client is kept, so the harness counts set-ups as well as comparing text. Answers must be
 * scripted before the request that reads them.
 */
#include "service/loop.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/failure.h"
#include "fake_market_data.h"

namespace mds::service {
namespace {

using marketdata::QuickQuote;
using testing::FakeMarketData;

// A session whose set-up hands out one shared fake, failing the first
// `failures` times.
struct Harness {
  // A raw pointer, so that tests can script answers before set-up and read the call log
  // afterwards. Once set-up succeeds the responder's client owns the object, and it must not be
  // deleted here.
  FakeMarketData* fake = new FakeMarketData;
  int failures = 0;
  // Counts attempts, including those that throw.
  int setups = 0;
  // The lambda captures this, so a Harness must stay where it was built: a copy or move would
  // leave the callback pointing at the old object.
  Responder responder{[this]() -> std::unique_ptr<marketdata::MarketData> {
    ++setups;
    if (failures > 0) {
      --failures;
      throw Failure(FailureKind::Setup, "cannot create cache folder '/nope': Permission denied");
    }
    // Hands ownership over, so this line may run only once per Harness; a second success would
    // give the same fake two owners.
    return std::unique_ptr<marketdata::MarketData>(fake);
  }};
  std::string answer(std::string_view line) {
    auto r = responder.respond(line);
    return r ? *r : "<none>";
  }
};

TEST(Responder, SkipsBlankAndInvalidLines) {
  Harness h;
  // Besides blanks, the list holds a no-break space in UTF-8, a cut-off object, two values on one
  // line and a byte that is not valid UTF-8.
  for (const char* line : {"", "   ", "\t\r", "\xc2\xa0", "xx", "{\"id\":1", "{} {}", "\xff"}) {
    EXPECT_EQ(h.answer(line), "<none>") << line;
  }
  EXPECT_EQ(h.setups, 0);  // nothing parsed, nothing set up
  EXPECT_EQ(h.answer(R"({"id":1,"method":"nosuch"})"),
            R"({"id": 1, "ok": false, "error": "unknown method: nosuch"})");
}

// Ids are echoed as JSON: nested values are kept, a 30-digit integer keeps all its digits, and
// 1e999, too large for a double, comes back as null. Null, {}, [], 0, "" and false all count as
// empty params and fail later on the missing 'ticker', while a non-empty list or text is rejected
// by type.
TEST(Responder, AnswersRequestsByTheProtocol) {
  struct Case {
    const char* line;
    const char* response;
  };
  const Case cases[] = {
      {R"({"id":7,"method":"nosuch"})", R"({"id": 7, "ok": false, "error": "unknown method: nosuch"})"},
      {R"({"method":"nosuch"})", R"({"id": null, "ok": false, "error": "unknown method: nosuch"})"},
      {R"({"id":1})", R"({"id": 1, "ok": false, "error": "unknown method: null"})"},
      {R"({"id":1,"method":null})", R"({"id": 1, "ok": false, "error": "unknown method: null"})"},
      {R"({"id":1,"method":42})", R"({"id": 1, "ok": false, "error": "unknown method: 42"})"},
      {R"({"id":1,"method":"QUOTE"})", R"({"id": 1, "ok": false, "error": "unknown method: QUOTE"})"},
      {R"({"id":{"k":[1,2.5]},"method":"x"})",
       R"({"id": {"k": [1, 2.5]}, "ok": false, "error": "unknown method: x"})"},
      {R"({"id":123456789012345678901234567890,"method":"x"})",
       R"({"id": 123456789012345678901234567890, "ok": false, "error": "unknown method: x"})"},
      {R"({"id":1e999,"method":"x"})", R"({"id": null, "ok": false, "error": "unknown method: x"})"},
      {R"(  {"id":"a","method":"quote"}  )", R"({"id": "a", "ok": false, "error": "'ticker'"})"},
      {R"({"id":2,"method":"quote","params":null})", R"({"id": 2, "ok": false, "error": "'ticker'"})"},
      {R"({"id":2,"method":"quote","params":{}})", R"({"id": 2, "ok": false, "error": "'ticker'"})"},
      {R"({"id":2,"method":"quote","params":[]})", R"({"id": 2, "ok": false, "error": "'ticker'"})"},
      {R"({"id":2,"method":"quote","params":0})", R"({"id": 2, "ok": false, "error": "'ticker'"})"},
      {R"({"id":2,"method":"quote","params":""})", R"({"id": 2, "ok": false, "error": "'ticker'"})"},
      {R"({"id":2,"method":"quote","params":false})", R"({"id": 2, "ok": false, "error": "'ticker'"})"},
      {R"({"id":3,"method":"quote","params":["AAPL"]})",
       R"({"id": 3, "ok": false, "error": "params must be an object, not a list"})"},
      {R"({"id":3,"method":"quote","params":"AAPL"})",
       R"({"id": 3, "ok": false, "error": "params must be an object, not text"})"},
      {R"({"id":3,"method":"quote","params":{"ticker":5}})",
       R"({"id": 3, "ok": false, "error": "'ticker' must be text, not a number"})"},
      {"[1,2]", R"({"id": null, "ok": false, "error": "request must be a JSON object"})"},
      {"\"quote\"", R"({"id": null, "ok": false, "error": "request must be a JSON object"})"},
  };
  Harness h;
  for (const auto& c : cases) EXPECT_EQ(h.answer(c.line), c.response) << c.line;
  EXPECT_EQ(h.setups, 1);  // set up once, kept after failed requests
}

TEST(Responder, QuoteEchoesTheSymbolAndWritesFloats) {
  Harness h;
  // The whole number 100 must come out as 100.0, since prices are written as floats.
  h.fake->script_quote("aapl", QuickQuote{.last_price = 100, .currency = "USD",
                                          .previous_close = 99.5});
  // Currency and previous close are left unset, and must appear as null instead of being dropped.
  h.fake->script_quote("NOCUR", QuickQuote{.last_price = 1.25});
  EXPECT_EQ(h.answer(R"({"id":1,"method":"quote","params":{"ticker":"aapl"}})"),
            R"({"id": 1, "ok": true, "result": {"ticker": "aapl", "price": 100.0, )"
            R"("currency": "USD", "previousClose": 99.5}})");
  EXPECT_EQ(h.answer(R"({"id":2,"method":"quote","params":{"ticker":"NOCUR"}})"),
            R"({"id": 2, "ok": true, "result": {"ticker": "NOCUR", "price": 1.25, )"
            R"("currency": null, "previousClose": null}})");
  // One open and one quote per request, with "aapl" passed on in the case it was given.
  EXPECT_EQ(h.fake->calls(), (std::vector<std::string>{"open aapl", "quote aapl", "open NOCUR",
                                                       "quote NOCUR"}));
}

// The lookup itself succeeds; the failure arises when the result is written, and the error line
// still carries the request's id.
TEST(Responder, NanResultIsAnUnserializableError) {
  Harness h;
  h.fake->script_quote("X", QuickQuote{.last_price = std::nan(""), .currency = "USD"});
  EXPECT_EQ(h.answer(R"({"id":9,"method":"quote","params":{"ticker":"X"}})"),
            R"({"id": 9, "ok": false, "error": "unserializable result: )"
            R"(Out of range float values are not JSON compliant: nan"})");
}

TEST(Responder, ClientFailureBecomesTheErrorText) {
  Harness h;
  h.fake->script_quote("SIX", Failure(FailureKind::NotFound, "No data found, symbol may be delisted"));
  EXPECT_EQ(h.answer(R"({"id":1,"method":"quote","params":{"ticker":"SIX"}})"),
            R"({"id": 1, "ok": false, "error": "No data found, symbol may be delisted"})");
}

// A failed set-up is not remembered: the next request tries again. With failures at 2, the first
// two requests get the set-up error and the third reaches dispatch, making 3 attempts.
TEST(Responder, SetUpFailureIsAnsweredAndRetriedUntilItWorks) {
  Harness h;
  h.failures = 2;
  const std::string failed =
      R"({"id": 1, "ok": false, "error": "cannot create cache folder '/nope': Permission denied"})";
  // Set-up runs before dispatch, so even an unknown method gets its failure.
  EXPECT_EQ(h.answer(R"({"id":1,"method":"nosuch"})"), failed);
  EXPECT_EQ(h.answer(R"({"id":1,"method":"quote","params":{"ticker":"A"}})"), failed);
  EXPECT_EQ(h.answer(R"({"id":1,"method":"nosuch"})"),
            R"({"id": 1, "ok": false, "error": "unknown method: nosuch"})");
  EXPECT_EQ(h.setups, 3);
  // The answer is ignored; this request only shows that a working client is not set up again.
  h.answer(R"({"id":1,"method":"nosuch"})");
  EXPECT_EQ(h.setups, 3);
}

}  // namespace
}  // namespace mds::service
