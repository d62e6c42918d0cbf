#include "yahoo/client.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "base/failure.h"
#include "yahoo/timezone.h"
#include "failure_of.h"

namespace mds::yahoo {
namespace {

using testing::fixture_body;

using testing::failure_of;

TEST(DecodeChart, ReadsBarsMetaAndEvents) {
  Chart c = decode_chart(fixture_body("yahoo-finance2/chart-AAPL-2020-08-31-to-2020-11-07.json"));
  EXPECT_EQ(c.meta.currency, "USD");
  EXPECT_EQ(c.meta.timezone, "America/New_York");
  EXPECT_EQ(c.timestamps.size(), 49u);
  EXPECT_EQ(c.close.size(), 49u);
  EXPECT_EQ(c.adjclose.size(), 49u);
  ASSERT_EQ(c.splits.size(), 1u);
  EXPECT_EQ(c.splits[0].date, 1598880600);
  EXPECT_EQ(c.splits[0].numerator / c.splits[0].denominator, 4.0);
  ASSERT_EQ(c.dividends.size(), 1u);
  EXPECT_DOUBLE_EQ(c.dividends[0].amount, 0.205);
}

TEST(DecodeChart, AnswersWithoutBarsAreEmpty) {
  for (const char* name : {"yahoo-finance2/chart-AAPL-2025-02-01-to-2025-02-02-includePrePost-false-interval-1m.json",
                           "scheb-yahoo-finance-api/noData.json"}) {
    Chart c = decode_chart(fixture_body(name));
    EXPECT_TRUE(c.timestamps.empty()) << name;
    EXPECT_TRUE(c.close.empty()) << name;
  }
}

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
  EXPECT_TRUE(std::isnan(c.close[0]));
  EXPECT_EQ(c.close[1], 2);
  EXPECT_TRUE(std::isnan(c.adjclose[1]));
}

TEST(QuickQuote, FromRecordedCharts) {
  const struct {
    const char* fixture;
    double price;
    const char* currency;
    double previous_close;
  } cases[] = {
      // Live last bar on 2025-10-29: the previous session is 2025-10-28.
      {"yfinance-rs/history_chart_AAPL.json", 269.7, "USD", 269.0},
      // Pence stay pence.
      {"yahoo-finance2/chart-OCDO.L-2020-01-01-to-2020-01-03.json", 305.3, "GBp", 1259.5},
      {"yahoo-finance2/chart-0P000071W8.TO-2020-01-01-to-2020-01-03.json", NAN, "CAD", NAN},
  };
  for (const auto& c : cases) {
    QuickQuote q = quick_quote_from(decode_chart(fixture_body(c.fixture)));
    ASSERT_TRUE(q.last_price) << c.fixture;
    if (!std::isnan(c.price)) {
      EXPECT_DOUBLE_EQ(*q.last_price, c.price) << c.fixture;
    }
    EXPECT_EQ(q.currency, c.currency) << c.fixture;
    ASSERT_TRUE(q.previous_close) << c.fixture;
    if (!std::isnan(c.previous_close)) {
      EXPECT_DOUBLE_EQ(*q.previous_close, c.previous_close);
    }
  }
}

TEST(QuickQuote, DeadSymbolPlaceholderHasNoValues) {
  QuickQuote q = quick_quote_from(decode_chart(fixture_body("scheb-yahoo-finance-api/noData.json")));
  EXPECT_FALSE(q.last_price);
  EXPECT_FALSE(q.currency);
  EXPECT_FALSE(q.previous_close);
}

TEST(QuickQuote, PreviousSessionIsCountedInTheExchangeZone) {
  // Sydney opens at 10:00 local, 23:00 UTC the day before in summer. Bars on
  // Mon 2024-01-15 and Tue 2024-01-16 (local), last price during Tuesday.
  const std::string body =
      R"({"chart":{"result":[{"meta":{"currency":"AUD","exchangeTimezoneName":"Australia/Sydney",)"
      R"("regularMarketPrice":11.0,"regularMarketTime":1705363200,"chartPreviousClose":9.0},)"
      R"("timestamp":[1705273200,1705359600],"indicators":{"quote":[{"close":[10.0,11.0]}]}}]}})";
  QuickQuote q = quick_quote_from(decode_chart(body));
  EXPECT_EQ(q.previous_close, 10.0);
  // Only today's bar in the window: the chart's own previous close.
  const std::string one_bar =
      R"({"chart":{"result":[{"meta":{"currency":"AUD","exchangeTimezoneName":"Australia/Sydney",)"
      R"("regularMarketPrice":11.0,"regularMarketTime":1705363200,"chartPreviousClose":9.0},)"
      R"("timestamp":[1705359600],"indicators":{"quote":[{"close":[11.0]}]}}]}})";
  EXPECT_EQ(quick_quote_from(decode_chart(one_bar)).previous_close, 9.0);
}

TEST(ExchangeZone, DatesBarsByLocalCalendar) {
  const struct {
    const char* zone;
    std::int64_t ts;
    const char* date;
  } cases[] = {
      {"Australia/Sydney", 1705273200, "2024-01-15"},  // 23:00 UTC the day before
      {"America/New_York", 1577975400, "2020-01-02"},
      {"Europe/London", 1577952000, "2020-01-02"},
      {"America/New_York", 1761768001, "2025-10-29"},
      {"UTC", 0, "1970-01-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_day(ExchangeZone::find(c.zone).local_day(c.ts)), c.date) << c.zone;
  }
  EXPECT_EQ(failure_of([] { ExchangeZone::find("Mars/Olympus"); }).kind(), FailureKind::BadReply);
}

TEST(ParseDay, AcceptsOnlyRealDates) {
  std::int32_t day = 0;
  EXPECT_TRUE(parse_day("2020-08-31", day));
  EXPECT_EQ(format_day(day), "2020-08-31");
  for (const char* bad : {"2020-02-30", "2020-8-31", "20200831", "2020-13-01", "", "abcd-ef-gh"}) {
    EXPECT_FALSE(parse_day(bad, day)) << bad;
  }
}

TEST(UrlEscape, SymbolsCannotChangeThePathOrQuery) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"AAPL", "AAPL"},         {"0P000071W8.TO", "0P000071W8.TO"},
      {"BRK-B", "BRK-B"},       {"^GSPC", "%5EGSPC"},
      {"a/../b", "a%2F..%2Fb"}, {"X?y=1&z#", "X%3Fy%3D1%26z%23"},
      {"..", "%2E%2E"},         {"100%", "100%25"},
      {"a b", "a%20b"},         {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(url_escape(c.in), c.out) << c.in;
  EXPECT_EQ(url_escape("EURUSD=X", "="), "EURUSD=X");
}

}  // namespace
}  // namespace mds::yahoo
