// The quick quote a recent daily chart gives.
#include "yahoo/client.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fixtures.h"
#include "yahoo/chart.h"

namespace mds::yahoo {
namespace {

using testing::fixture_body;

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
      // A fund whose regularMarketPrice (11796.7) is from July while its bars reach
      // 2024-09-13: the newest NAV and the one before it.
      {"yahoo-finance2/historical-via-chart-0P0000XTS7-2024-09-12-to-2024-09-16.json", 11892.1904296875,
       "USD", 11887.099609375},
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

TEST(QuickQuote, NewerBarThanTheMetaPriceGivesTheLastPrice) {
  // Bars on 2024-01-15, -16 and -17 in Sydney, the last without a close.
  const auto quote = [](const char* meta) {
    const std::string body =
        std::string(R"({"chart":{"result":[{"meta":{"currency":"AUD",)") +
        R"("exchangeTimezoneName":"Australia/Sydney","chartPreviousClose":9.0)" + meta + "}," +
        R"("timestamp":[1705273200,1705359600,1705446000],)"
        R"("indicators":{"quote":[{"close":[10.0,11.0,null]}]}}]}})";
    return quick_quote_from(decode_chart(body));
  };
  const struct {
    const char* meta;
    double price, previous_close;
  } cases[] = {
      // The meta price is from the day of the last usable bar or later: kept.
      {R"(,"regularMarketPrice":12.0,"regularMarketTime":1705446000)", 12.0, 11.0},
      {R"(,"regularMarketPrice":12.0,"regularMarketTime":1705363200)", 12.0, 10.0},
      // From a day before the last usable bar: that bar and the one before it.
      {R"(,"regularMarketPrice":12.0,"regularMarketTime":1705276800)", 11.0, 10.0},
      // No meta price at all: the same.
      {"", 11.0, 10.0},
      // A meta price without a time is taken for the newest usable bar's day.
      {R"(,"regularMarketPrice":12.0)", 12.0, 10.0},
  };
  for (const auto& c : cases) {
    const QuickQuote q = quote(c.meta);
    EXPECT_EQ(q.last_price, c.price) << c.meta;
    EXPECT_EQ(q.previous_close, c.previous_close) << c.meta;
  }
}

}  // namespace
}  // namespace mds::yahoo
