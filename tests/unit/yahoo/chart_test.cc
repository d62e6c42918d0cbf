// Decoding Yahoo's chart answers.
#include "yahoo/chart.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/failure.h"
#include "failure_of.h"
#include "fixtures.h"

namespace mds::yahoo {
namespace {

using testing::fixture_body;
using testing::failure_of;

TEST(DecodeChart, ReadsBarsMetaAndEvents) {
  Chart c = decode_chart(fixture_body("yahoo-finance2/chart-AAPL-2020-08-31-to-2020-11-07.json"));
  EXPECT_EQ(c.meta.currency, "USD");
  EXPECT_EQ(c.meta.timezone, "America/New_York");
  // The three series run in parallel: index i of closes and adjusted closes belongs to timestamp
  // i, so the counts must agree.
  EXPECT_EQ(c.timestamps.size(), 49u);
  EXPECT_EQ(c.close.size(), 49u);
  EXPECT_EQ(c.adjclose.size(), 49u);
  ASSERT_EQ(c.splits.size(), 1u);
  // 1598880600 is 13:30 UTC on 2020-08-31, the 09:30 New York open of the first day in the range.
  EXPECT_EQ(c.splits[0].date, 1598880600);
  EXPECT_EQ(c.splits[0].numerator / c.splits[0].denominator, 4.0);
  ASSERT_EQ(c.dividends.size(), 1u);
  EXPECT_DOUBLE_EQ(c.dividends[0].amount, 0.205);
  EXPECT_EQ(c.meta.instrument_type, "EQUITY");
  // The session start comes from the meta block, so it lies years after the 2020 bars: it does not
  // follow the requested range.
  EXPECT_EQ(c.meta.regular_session_start, 1740061800);  // 09:30 New York, 2025-02-20
  // A fund's capital gains have the dividends' shape.
  const Chart fund = decode_chart(
      R"({"chart":{"result":[{"meta":{},"events":{"capitalGains":{"1":{"amount":0.5,"date":1734532200}}}}]}})");
  ASSERT_EQ(fund.capital_gains.size(), 1u);
  EXPECT_EQ(fund.capital_gains[0].date, 1734532200);
  EXPECT_EQ(fund.capital_gains[0].amount, 0.5);
}

TEST(DecodeChart, LoneSurrogateEscapeReadsAsReplacementCharacter) {
  const Chart c = decode_chart(
      R"({"chart":{"result":[{"meta":{"currency":"EUR","longName":"Caf\udc00",)"
      R"("exchangeTimezoneName":"Europe/\ud800Paris"},"timestamp":[1705309200],)"
      R"("indicators":{"quote":[{"close":[10.5]}]}}],"error":null}})");
  EXPECT_EQ(c.meta.timezone, "Europe/\xef\xbf\xbdParis");
  EXPECT_EQ(c.close, std::vector<double>{10.5});
}

TEST(DecodeChart, AnswersWithoutBarsAreEmpty) {
  for (const char* name : {"yahoo-finance2/chart-AAPL-2025-02-01-to-2025-02-02-includePrePost-false-interval-1m.json",
                           "scheb-yahoo-finance-api/noData.json"}) {
    Chart c = decode_chart(fixture_body(name));
    EXPECT_TRUE(c.timestamps.empty()) << name;
    EXPECT_TRUE(c.close.empty()) << name;
  }
}

// An empty result list is a bad reply, while a null result with a "Not Found" error object means
// the symbol is unknown. Two timestamps against one close are refused too, since the bars could
// not be paired.
TEST(DecodeChart, RefusesMalformedBodies) {
  const struct {
    const char* body;
    FailureKind kind;
  } cases[] = {
      {"", FailureKind::BadReply},
      {"<html>Will be right back</html>", FailureKind::BadReply},
      {R"({"chart":{"result":[{"meta":{"currency":"USD")", FailureKind::BadReply},  // cut off
      {R"({"chart":{"result":[]}})", FailureKind::BadReply},
      {R"({"chart":{"result":[{"meta":{},"timestamp":[1,2],"indicators":{"quote":[{"close":[1]}]}}]}})",
       FailureKind::BadReply},
      {R"({"chart":{"result":[{"meta":{},"timestamp":[1.7468e19],"indicators":{"quote":[{"close":[1]}]}}]}})",
       FailureKind::BadReply},  // a time beyond 64-bit seconds
      {R"({"chart":{"result":null,"error":{"code":"Not Found","description":"No data found, symbol may be delisted"}}})",
       FailureKind::NotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of([&] { decode_chart(c.body); }).kind(), c.kind) << c.body;
  }
}

TEST(DecodeChart, BarTimesOutsideTheCalendarAreRefusedNamingTheSymbol) {
  // The time is spliced in as raw JSON text, so a case can hold a number such as 1e300 that no
  // integer type could carry. The rest of the body stays valid, leaving the time as the one cause
  // of a refusal.
  const auto chart_at = [](const char* time) {
    return std::string(R"({"chart":{"result":[{"meta":{"exchangeTimezoneName":"UTC"},"timestamp":[)") +
           time + R"(],"indicators":{"quote":[{"close":[1]}]}}]}})";
  };
  // 11.8 million years ahead: its day count once wrapped to 2024-03-18.
  for (const char* time : {"372000000000000", "253402300800", "-2208988801", "1e300"}) {
    // 253402300800 and -2208988801 each lie one second outside the accepted range.
    const Failure f = failure_of([&] { decode_chart(chart_at(time), "ABC"); });
    EXPECT_EQ(f.kind(), FailureKind::BadReply) << time;
    EXPECT_EQ(f.message(), "malformed chart reply from Yahoo Finance for ABC: "
                           "a time stamp is not a time from 1900 to 9999") << time;
  }
  // The range's own ends, and a bar before 1970.
  for (const char* time : {"-2208988800", "253402300799", "-239414400"}) {
    EXPECT_EQ(decode_chart(chart_at(time), "ABC").timestamps.size(), 1u) << time;
  }
}

// Unlike a bar's time, a bad time here does not fail the chart: the market time is left unset and
// the split is dropped.
TEST(DecodeChart, IgnoresTimesOutOfRangeInMetaAndEvents) {
  Chart c = decode_chart(
      R"({"chart":{"result":[{"meta":{"regularMarketTime":-1e300},"events":{"splits":)"
      R"({"1":{"date":1e30,"numerator":2,"denominator":1}}}}]}})");
  EXPECT_FALSE(c.meta.regular_market_time);
  EXPECT_TRUE(c.splits.empty());
}

TEST(DecodeChart, NullPricesAreMissing) {
  Chart c = decode_chart(
      R"({"chart":{"result":[{"meta":{"currency":"USD","exchangeTimezoneName":"UTC"},)"
      R"("timestamp":[0,86400],"indicators":{"quote":[{"close":[null,2]}],"adjclose":[{"adjclose":[1,null]}]}}]}})");
  // A null keeps its slot as NaN, so later prices stay aligned with their timestamps. NaN never
  // equals itself, hence isnan.
  EXPECT_TRUE(std::isnan(c.close[0]));
  EXPECT_EQ(c.close[1], 2);
  EXPECT_TRUE(std::isnan(c.adjclose[1]));
}

}  // namespace
}  // namespace mds::yahoo
