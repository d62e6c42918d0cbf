// Dividend histories side by side on the Yahoo client, through
// dividends_bulk, against the local replay server over both transports: the
// recorded events, the synthetic fund's capital gains, and a lookup that got
// no answer.
#include <gtest/gtest.h>

#include <string>

#include "base/failure.h"
#include "failure_of.h"
#include "fake_market_data.h"
#include "json/parser.h"
#include "json_text.h"
#include "json/writer.h"
#include "prices/dividends.h"
#include "replay_process.h"
#include "yahoo/client.h"

namespace mds::yahoo {
namespace {

using testing::failure_of;
using testing::FakeClock;
using testing::params_of;
using testing::Transport;

class YahooDividends : public testing::ReplayTest {};

TEST_P(YahooDividends, AnswersTheRecordedEvents) {
  FakeClock clock(1770000000);  // 2026-02-02: after the newest recorded event
  YahooClient client(replay().yahoo_config(), clock);
  const json::Value result = prices::dividends_bulk(
      client, params_of(R"({"tickers":["AAPL","MSFT","TSLA","NOSUCH","SYNFX"]})"));
  const json::Value& results = *result.find("results");
  const std::string aapl = json::to_string(*results.find("AAPL"));
  EXPECT_NE(aapl.find(R"({"date": "2020-02-07", "amount": 0.1925}, {"date": "2020-05-08", "amount": 0.205}, )"
                      R"({"date": "2020-08-07", "amount": 0.205}, {"date": "2020-11-06", "amount": 0.205})"),
            std::string::npos)
      << aapl;
  EXPECT_EQ(results.find("AAPL")->find("dividends")->as_records().size(), 20u);
  EXPECT_EQ(json::to_string(*results.find("MSFT")->find("dividends")),
            R"([{"date": "2021-02-17", "amount": 0.56}, {"date": "2021-05-19", "amount": 0.56}, )"
            R"({"date": "2021-08-18", "amount": 0.56}, {"date": "2021-11-17", "amount": 0.62}])");
  EXPECT_EQ(json::to_string(*results.find("TSLA")),
            R"({"currency": "USD", "dividends": [], "capitalGains": []})");
  EXPECT_EQ(json::to_string(*results.find("NOSUCH")),
            R"({"currency": null, "dividends": [], "capitalGains": []})");
  EXPECT_EQ(json::to_string(*results.find("SYNFX")->find("capitalGains")),
            R"([{"date": "2023-12-20", "amount": 1.05}, {"date": "2024-12-19", "amount": 2.3}, )"
            R"({"date": "2025-12-18", "amount": 6.42}])");
  EXPECT_EQ(replay().count("chart"), 5u);
}

TEST_P(YahooDividends, ALookupWithoutAnAnswerFailsNamingItsSymbol) {
  FakeClock clock(1770000000);  // 2026-02-02: after the newest recorded event
  YahooClient client(replay().yahoo_config(), clock);
  replay().control("scenario",
                   R"([{"endpoint":"chart","symbol":"MSFT","status":500,"body":"oops"}])");
  const Failure failure = failure_of(
      [&] { prices::dividends_bulk(client, params_of(R"({"tickers":["AAPL","MSFT"]})")); });
  EXPECT_EQ(failure.kind(), FailureKind::HttpError);
  EXPECT_EQ(failure.message(), "dividend history of MSFT: HTTP 500 from Yahoo Finance for chart of MSFT: oops");
  // Two attempts, 0.75 s apart on the client's clock (the engine repeats only 502, 503, 504).
  std::size_t msft = 0;
  for (const json::Value& r : replay().requests()) msft += r.find("symbol")->as_string() == "MSFT";
  EXPECT_EQ(msft, 2u);
  ASSERT_EQ(clock.sleeps().size(), 1u);
  EXPECT_NEAR(clock.sleeps()[0], 0.75, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Yahoo, YahooDividends,
                         ::testing::Values(Transport::kPlain, Transport::kTls),
                         testing::transport_name);

}  // namespace
}  // namespace mds::yahoo
