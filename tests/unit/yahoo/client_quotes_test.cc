// Quick quotes side by side on the Yahoo client, through quote_bulk, against
// the local replay server over both transports, with the client's clock in
// the test's hands: a symbol that Yahoo throttles is tried again after its
// back-off, up to max_retries times, while the others are answered.
#include <gtest/gtest.h>

#include <string>

#include "fake_market_data.h"
#include "json/parser.h"
#include "json_text.h"
#include "json/writer.h"
#include "prices/quote.h"
#include "prices/quote_bulk.h"
#include "replay_process.h"
#include "yahoo/client.h"

namespace mds::yahoo {
namespace {

using testing::FakeClock;
using testing::params_of;
using testing::Transport;

class YahooQuoteBulk : public testing::ReplayTest {
 protected:
  // The chart requests for `symbol` served since the last reset.
  static std::size_t charts_of(const std::string& symbol) {
    std::size_t n = 0;
    for (const json::Value& r : replay().requests()) {
      n += r.find("endpoint")->as_string() == "chart" && r.find("symbol")->as_string() == symbol;
    }
    return n;
  }
};

TEST_P(YahooQuoteBulk, AThrottledSymbolIsTriedAgainAfterItsBackOff) {
  const struct {
    const char* rule;  // for QQQ's charts
    const char* max_retries;
    std::size_t attempts;
    const char* error;  // how QQQ's error starts; nullptr: answered
  } cases[] = {
      {R"({"endpoint":"chart","symbol":"QQQ","kind":"throttle","times":2})", "4", 3, nullptr},
      {R"({"endpoint":"chart","symbol":"QQQ","kind":"throttle"})", "1", 2,
       "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    replay().control("reset");
    FakeClock clock(1765000000);
    YahooClient client(replay().yahoo_config(), clock);
    // Many answers in a moment first: the pace that a 429 then sets lets a
    // retry go as soon as its back-off has passed on the client's clock, so
    // nothing waits in real time.
    std::string warm_up;
    for (int i = 0; i < 8; ++i) warm_up += std::string(i ? "," : "") + R"("AAPL","MSFT","TSLA")";
    prices::quote_bulk(client, params_of("{\"tickers\":[" + warm_up + "]}"));
    replay().control("reset");
    replay().control("scenario", std::string("[") + c.rule + "]");

    const json::Array entries =
        prices::quote_bulk(
            client, params_of(std::string(R"({"tickers":["AAPL","QQQ","MSFT"],"max_retries":)") +
                              c.max_retries + "}"))
            .as_array();
    EXPECT_EQ(*entries.at(0).find("ok"), json::Value(true));
    EXPECT_EQ(*entries.at(2).find("ok"), json::Value(true));
    EXPECT_EQ(charts_of("QQQ"), c.attempts);
    EXPECT_EQ(clock.sleeps().size(), c.attempts - 1);  // the back-off alone
    if (c.error) {
      EXPECT_EQ(entries.at(1).find("error")->as_string().find(c.error), 0u)
          << json::to_string(entries.at(1));
    } else {
      // As quote answers, once the pace that the throttling set has passed.
      clock.sleep_for(marketdata::Seconds(31));
      EXPECT_EQ(json::to_string(*entries.at(1).find("result")),
                json::to_string(prices::quote(client, params_of(R"({"ticker":"QQQ"})"))));
    }
  }
}

TEST_P(YahooQuoteBulk, AnAbsurdlyLongSymbolFailsItsEntryAloneAndIsNeverSent) {
  FakeClock clock(1765000000);
  YahooClient client(replay().yahoo_config(), clock);
  const std::string too_long(kMaxSymbolSize + 1, 'A');
  const json::Array entries =
      prices::quote_bulk(client, params_of(R"({"tickers":["AAPL",")" + too_long + R"(","MSFT"]})"))
          .as_array();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(*entries[0].find("ok"), json::Value(true));
  EXPECT_EQ(*entries[1].find("ok"), json::Value(false));
  EXPECT_EQ(entries[1].find("error")->as_string(), "a symbol must be at most 256 bytes, not 257");
  EXPECT_EQ(*entries[2].find("ok"), json::Value(true));
  EXPECT_EQ(charts_of(too_long), 0u);
  EXPECT_EQ(charts_of("AAPL") + charts_of("MSFT"), 2u);
}

TEST_P(YahooQuoteBulk, AFailedV7RestsFiveMinutesOnTheClientsClock) {
  // The morning after the recorded close of AAPL and MSFT: their v7 records
  // are of the last session.
  FakeClock clock(1761768001 + 14 * 3600);
  YahooClient client(hosts_config(), clock);
  const json::Value params = params_of(R"({"tickers":["AAPL","MSFT"]})");
  const struct {
    const char* step;
    double after;       // seconds on the client's clock before the call
    const char* rules;  // the replay server's rules for the call
    std::size_t v7, charts;
  } steps[] = {
      {"v7 answers", 0, "[]", 1, 0},
      {"v7 answers 404: the chart serves both", 0, R"([{"endpoint":"quote","status":404}])", 1, 2},
      {"v7 rests", 0, "[]", 0, 2},
      {"still resting a moment before its end", YahooClient::kV7Rest.count() - 1, "[]", 0, 2},
      {"asked again once the rest is over", 2, "[]", 1, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    clock.sleep_for(marketdata::Seconds(s.after));
    replay().control("reset");
    replay().control("scenario", s.rules);
    const json::Array entries = prices::quote_bulk(client, params).as_array();
    for (const json::Value& e : entries) EXPECT_EQ(*e.find("ok"), json::Value(true)) << json::to_string(e);
    EXPECT_EQ(replay().count("quote"), s.v7);
    EXPECT_EQ(replay().count("chart"), s.charts);
  }
}

INSTANTIATE_TEST_SUITE_P(Yahoo, YahooQuoteBulk,
                         ::testing::Values(Transport::kPlain, Transport::kTls),
                         testing::transport_name);

}  // namespace
}  // namespace mds::yahoo
