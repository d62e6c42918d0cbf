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

}  // namespace
}  // namespace mds::yahoo
