// The quick quote a recent daily chart gives, and the saved session as the
// client reads it at set-up.
#include "yahoo/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "fake_market_data.h"
#include "fixtures.h"
#include "json/writer.h"
#include "replay_process.h"
#include "temp_folder.h"
#include "yahoo/chart.h"
#include "yahoo/session_file.h"

namespace mds::yahoo {
namespace {

using testing::FakeClock;
using testing::fixture_body;
using testing::ReplayProcess;

TEST(QuickQuote, FromRecordedCharts) {
  const struct {
    const char* fixture;
    double price;
    const char* currency;
    double previous_close;
  } cases[] = {
      // Live last bar on 2025-10-29: the previous session is 2025-10-28.
      {"rust-client/history_chart_AAPL.json", 269.7, "USD", 269.0},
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

// A cache folder of the test's own, removed afterwards.
struct CacheFolder : testing::TempFolder {
  explicit CacheFolder(const char* name) : TempFolder(std::string("mds-client-") + name) {}
  std::string session() const { return path(kSessionFile); }
  // Plants a session file as the client writes them.
  void plant(const std::string& crumb_url, const std::string& crumb, const std::string& cookie_domain,
             const std::string& user_agent) const {
    std::ofstream(session()) << json::to_string(json::Object{
        {"crumbUrl", crumb_url}, {"crumb", crumb},
        {"cookies", json::Array{cookie_domain + "\tFALSE\t/\tFALSE\t0\tA3\tplanted"}},
        {"userAgent", user_agent}});
    ::chmod(session().c_str(), 0600);
  }

};

constexpr const char* kPlantedAgent = "Mozilla/5.0 (X11; Linux x86_64) planted";

std::string saved_status(YahooClient& client) { return client.diagnostics().find("savedSession")->as_string(); }

// The file is read once per folder: its User-Agent is taken at set-up, and its
// cookie and crumb serve the first quoteSummary although the file is gone by then.
TEST(YahooSavedSession, IsReadOnceForIdentityAndCrumb) {
  ReplayProcess replay;
  replay.control("scenario", R"({"crumb": "planted0Crumb"})");
  const CacheFolder folder("read-once");
  const std::string crumb_url = replay.base_url() + "/v1/test/getcrumb";
  folder.plant(crumb_url, "planted0Crumb", "127.0.0.1", kPlantedAgent);
  FakeClock clock(1'765'000'000);
  YahooClient client(YahooConfig{.base_url = replay.base_url(), .user_agent = "Mozilla/5.0 (test)"}, clock);
  client.set_cache_location(folder.dir.string());
  EXPECT_EQ(client.user_agent(), kPlantedAgent);
  EXPECT_EQ(saved_status(client), "used");
  std::filesystem::remove(folder.session());

  EXPECT_FALSE(client.open("AAPL")->info().empty());
  EXPECT_EQ(replay.count("fc"), 0u);
  EXPECT_EQ(replay.count("getcrumb"), 0u);
  const json::Array requests = replay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("query")->find("crumb")->as_string(), "planted0Crumb");
  EXPECT_EQ(requests[0].find("headers")->find("user-agent")->as_string(), kPlantedAgent);

  // Another folder is read for itself.
  const CacheFolder other("read-once-other");
  ASSERT_EQ(::mkfifo(other.session().c_str(), 0600), 0);
  client.set_cache_location(other.dir.string());
  EXPECT_EQ(saved_status(client), "not used: not a regular file");
}

TEST(YahooSavedSession, IsKeptOnlyForTheUserAgentInUse) {
  const CacheFolder folder("agent");
  const std::string crumb_url = "https://query1.finance.yahoo.com/v1/test/getcrumb";
  folder.plant(crumb_url, "planted0Crumb", ".yahoo.com", kPlantedAgent);
  FakeClock clock(1'765'000'000);
  const struct {
    const char* name;
    YahooConfig config;
    const char* agent;   // in use after set-up
    const char* status;  // in diagnostics after set-up
    const char* check;   // what --check reports
  } cases[] = {
      {"default identity: the saved one is taken", {.user_agent = "Mozilla/5.0 (default)"}, kPlantedAgent,
       "used", "usable"},
      {"PORTFOLIO_YF_USER_AGENT of another",
       {.user_agent = "Mozilla/5.0 (env)", .user_agent_from_env = true}, "Mozilla/5.0 (env)",
       "not used: saved for another User-Agent", "not used: saved for another User-Agent"},
      {"PORTFOLIO_YF_USER_AGENT of the same", {.user_agent = kPlantedAgent, .user_agent_from_env = true},
       kPlantedAgent, "used", "usable"},
  };
  for (const auto& c : cases) {
    YahooClient client(c.config, clock);
    EXPECT_EQ(client.saved_session_status(folder.dir.string()), c.check) << c.name;
    client.set_cache_location(folder.dir.string());
    EXPECT_EQ(client.user_agent(), c.agent) << c.name;
    EXPECT_EQ(saved_status(client), c.status) << c.name;
  }
}

}  // namespace
}  // namespace mds::yahoo
