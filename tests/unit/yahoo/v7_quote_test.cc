// Reading v7 quote answers: which records stand for the chart's quick quote,
// over the recorded answers and a few synthetic records.
#include "yahoo/v7_quote.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/failure.h"
#include "failure_of.h"
#include "fixtures.h"
#include "yahoo/timezone.h"

namespace mds::yahoo {
namespace {

using marketdata::QuickQuote;
using testing::fixture_body;

// Wed 2025-10-29 20:00:01 UTC: the close of AAPL and MSFT in the recording.
constexpr std::int64_t kOct29Close = 1761768001;
// Fri 2025-02-14 21:00 UTC: the close of AAPL and BABA in their recording.
constexpr std::int64_t kFeb14Close = 1739566800;
constexpr std::int64_t kDay = 86400;

std::int32_t day_of(const char* date) {
  std::int32_t day = 0;
  EXPECT_TRUE(parse_day(date, day)) << date;
  return day;
}

void expect_quote(const std::unordered_map<std::string, QuickQuote>& quotes, const std::string& symbol,
                  double price, const char* currency, double previous) {
  const auto it = quotes.find(symbol);
  ASSERT_NE(it, quotes.end()) << symbol;
  EXPECT_EQ(it->second.last_price, price) << symbol;
  EXPECT_EQ(it->second.currency, currency ? std::optional<std::string>(currency) : std::nullopt) << symbol;
  EXPECT_EQ(it->second.previous_close, previous) << symbol;
}

TEST(V7Quote, RecordedRecordsAreTakenWhileTheirTimeIsTheLastSession) {
  // Read the next morning, and on the Monday after the Friday close.
  const auto oct = decode_v7_quotes(fixture_body("rust-client/quote_v7_AAPL-MSFT.json"), kOct29Close + 14 * 3600);
  EXPECT_EQ(oct.size(), 2u);
  expect_quote(oct, "AAPL", 269.7, "USD", 269.0);
  expect_quote(oct, "MSFT", 541.55, "USD", 542.07);
  const auto feb = decode_v7_quotes(fixture_body("yahoo-finance2/quote-AAPL-BABA.json"), kFeb14Close + 3 * kDay);
  expect_quote(feb, "AAPL", 244.6, "USD", 241.53);
  expect_quote(feb, "BABA", 124.73, "USD", 119.54);
  const auto fund = decode_v7_quotes(fixture_body("yahoo-finance2/quote-0P000071W8.TO.json"), kFeb14Close + kDay);
  expect_quote(fund, "0P000071W8.TO", 152.63, "CAD", 152.74);
}

TEST(V7Quote, RecordsTheChartMustAnswerAreLeftOut) {
  const struct {
    const char* why;
    const char* file;
    std::int64_t now;
  } cases[] = {
      {"unknown symbol: no record", "yahoo-finance2/quote-SIX.json", kFeb14Close},
      {"unknown symbol: no record", "rust-client/quote_v7_GS2C.json", kFeb14Close},
      {"dead symbol: a NONE placeholder", "yahoo-finance2/quote-BRKS.json", kFeb14Close},
      // Wednesday's close read a week later, on Thursday: six sessions are missing.
      {"a time older than the last session", "rust-client/quote_v7_AAPL-MSFT.json", kOct29Close + 8 * kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_TRUE(decode_v7_quotes(fixture_body(c.file), c.now).empty());
  }
}

TEST(V7Quote, ARecordNeedsPriceTimeZoneAndPreviousClose) {
  // Synthetic records around one that is taken.
  const std::string full =
      R"("symbol":"X","regularMarketPrice":10,"regularMarketPreviousClose":9.5,"regularMarketTime":1761768001,"exchangeTimezoneName":"America/New_York")";
  const struct {
    std::string record;
    bool taken;
  } cases[] = {
      {"{" + full + "}", true},
      {"{" + full + R"(,"currency":"GBp"})", true},
      {"{" + full + R"(,"currency":null})", true},
      {"{" + full + R"(,"quoteType":"NONE"})", false},
      {R"({"symbol":"X","regularMarketPreviousClose":9.5,"regularMarketTime":1761768001,"exchangeTimezoneName":"America/New_York"})", false},
      {R"({"symbol":"X","regularMarketPrice":null,"regularMarketPreviousClose":9.5,"regularMarketTime":1761768001,"exchangeTimezoneName":"America/New_York"})", false},
      {R"({"symbol":"X","regularMarketPrice":"10","regularMarketPreviousClose":9.5,"regularMarketTime":1761768001,"exchangeTimezoneName":"America/New_York"})", false},
      {R"({"symbol":"X","regularMarketPrice":10,"regularMarketTime":1761768001,"exchangeTimezoneName":"America/New_York"})", false},
      {R"({"symbol":"X","regularMarketPrice":10,"regularMarketPreviousClose":9.5,"exchangeTimezoneName":"America/New_York"})", false},
      {R"({"symbol":"X","regularMarketPrice":10,"regularMarketPreviousClose":9.5,"regularMarketTime":1e300,"exchangeTimezoneName":"America/New_York"})", false},
      {R"({"symbol":"X","regularMarketPrice":10,"regularMarketPreviousClose":9.5,"regularMarketTime":1761768001})", false},
      {R"({"symbol":"X","regularMarketPrice":10,"regularMarketPreviousClose":9.5,"regularMarketTime":1761768001,"exchangeTimezoneName":"Mars/Olympus"})", false},
      {R"({"regularMarketPrice":10,"regularMarketPreviousClose":9.5,"regularMarketTime":1761768001,"exchangeTimezoneName":"America/New_York"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    const auto quotes = decode_v7_quotes(R"({"quoteResponse":{"result":[)" + c.record + R"(],"error":null}})",
                                         kOct29Close + 3600);
    EXPECT_EQ(quotes.contains("X"), c.taken);
  }
  const auto pence = decode_v7_quotes(
      R"({"quoteResponse":{"result":[{)" + full + R"(,"currency":"GBp"}, {)" + full + R"(,"currency":"USD"}]}})",
      kOct29Close);
  expect_quote(pence, "X", 10.0, "GBp", 9.5);  // letter case kept; the first record of a symbol counts
}

TEST(V7Quote, AnAnswerThatIsNoV7AnswerFails) {
  const struct {
    const char* body;
    FailureKind kind;
    const char* message;
  } cases[] = {
      {"<html>Will be right back</html>", FailureKind::BadReply,
       "malformed v7 quote reply from Yahoo Finance: not JSON"},
      {R"({"chart":{"result":[]}})", FailureKind::BadReply,
       "malformed v7 quote reply from Yahoo Finance: no quoteResponse"},
      {R"({"quoteResponse":{"result":{}}})", FailureKind::BadReply,
       "malformed v7 quote reply from Yahoo Finance: no result"},
      {R"({"quoteResponse":{"result":null,"error":{"code":"Bad Request","description":"Missing value for the \"symbols\" argument"}}})",
       FailureKind::HttpError,
       "Yahoo Finance refused the v7 quote: Missing value for the \"symbols\" argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Failure failure = testing::failure_of([&] { decode_v7_quotes(c.body, kOct29Close); });
    EXPECT_EQ(failure.kind(), c.kind);
    EXPECT_EQ(failure.message(), c.message);
  }
}

TEST(V7Quote, OnlySymbolsYahooNamesAsWrittenAreAskedFor) {
  for (const char* symbol : {"AAPL", "BRK-B", "0P000071W8.TO", "EURUSD=X", "^GSPC", "GC=F", "BMW.DE"}) {
    EXPECT_TRUE(batchable(symbol)) << symbol;
  }
  for (const char* symbol : {"", "aapl", "Aapl", " AAPL", "AAPL ", "A,B", "A\tB", "A\x7f"}) {
    EXPECT_FALSE(batchable(symbol)) << symbol;
  }
  const std::string symbols[] = {"AAPL", "EURUSD=X", "^GSPC", "A&B"};
  EXPECT_EQ(v7_quote_path(symbols), "/v7/finance/quote?symbols=AAPL%2CEURUSD%3DX%2C%5EGSPC%2CA%26B");
}

TEST(V7Quote, TheLastSessionIsTheWeekdayBefore) {
  const struct {
    const char* day;
    const char* before;
  } cases[] = {
      {"2025-10-30", "2025-10-29"},  // Thursday: Wednesday
      {"2025-11-03", "2025-10-31"},  // Monday: Friday
      {"2025-11-02", "2025-10-31"},  // Sunday: Friday
      {"2025-11-01", "2025-10-31"},  // Saturday: Friday
      {"1970-01-01", "1969-12-31"},  // a Thursday, and a day count of 0
      {"1969-12-29", "1969-12-26"},  // a Monday before 1970
  };
  for (const auto& c : cases) EXPECT_EQ(format_day(weekday_before(day_of(c.day))), c.before) << c.day;
}

}  // namespace
}  // namespace mds::yahoo
