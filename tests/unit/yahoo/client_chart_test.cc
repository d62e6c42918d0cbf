// The Yahoo client's chart operations over HTTP against the local replay
// server: the many-symbol download with its throttling retries, the dead and
// unknown symbols, and the split lookup answered from a full-history fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "failure_of.h"
#include "fake_market_data.h"
#include "json/parser.h"
#include "net/http.h"
#include "replay_process.h"
#include "yahoo/client.h"

namespace mds::yahoo {
namespace {

using marketdata::Column;
using testing::FakeClock;
using testing::ReplayProcess;

// The chart requests served since the last reset, as "SYMBOL?query".
std::vector<std::string> charts_of(ReplayProcess& replay) {
  std::vector<std::string> out;
  for (const json::Value& req : replay.requests()) {
    if (req.find("endpoint")->as_string() != "chart") continue;
    std::string text = req.find("symbol")->as_string() + "?";
    for (const auto& [key, value] : req.find("query")->as_object()) {
      if (key != "period2") text += key + "=" + value.as_string() + "&";  // period2 follows the clock
    }
    out.push_back(text.substr(0, text.size() - 1));
  }
  return out;
}

// The download's back-offs count from each 429, so its waits are those less
// what the other requests took to end after it (a few milliseconds).
void expect_back_offs(const std::vector<double>& sleeps, const std::vector<double>& back_offs) {
  ASSERT_EQ(sleeps.size(), back_offs.size());
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_LE(sleeps[i], back_offs[i]) << i;
    EXPECT_GT(sleeps[i], back_offs[i] - 0.25) << i;
  }
}

class YahooHistory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { replay_ = new ReplayProcess; }
  static void TearDownTestSuite() {
    delete replay_;
    replay_ = nullptr;
  }
  void SetUp() override { replay_->control("reset"); }

  YahooClient& client() {
    if (!client_) {
      YahooConfig config;
      config.base_url = replay_->base_url();
      config.user_agent = "Mozilla/5.0 (test)";
      client_ = std::make_unique<YahooClient>(config, clock_);
    }
    return *client_;
  }
  static ReplayProcess& replay() { return *replay_; }
  static std::vector<std::string> requested_charts() { return charts_of(*replay_); }
  // A minute of brisk answers before throttling starts, as a host that was answered well has:
  // the pace the pacer then sets lets each retry go within a second or two instead of the
  // slowest pace's 30 s, which the tests would wait for in real time.
  void answered_briskly() {
    for (int i = 0; i < 60; ++i) client().open("QQQ")->quick_quote();
    replay().control("reset");
  }

  static DownloadOptions daily(const char* start, const char* end, std::optional<bool> multi) {
    DownloadOptions o;
    if (start) o.start = start;
    if (end) o.end = end;
    o.two_level_labels = multi;
    return o;
  }

  // 2025-12-06: an open start then asks from early on 1926-01-01 (-1388513600), a hundred years back.
  FakeClock clock_{1765000000};
  std::unique_ptr<YahooClient> client_;
  static ReplayProcess* replay_;
};
ReplayProcess* YahooHistory::replay_ = nullptr;

std::vector<std::string> labels(const PriceTable& t) {
  std::vector<std::string> out;
  for (const Column& c : t.columns) {
    std::string text;
    for (const std::string& part : c.label) text += (text.empty() ? "" : "/") + part;
    out.push_back(text);
  }
  return out;
}

using testing::failure_of;

TEST_F(YahooHistory, DownloadMakesOneRequestPerSymbolAndLeavesOutThoseWithoutPrices) {
  const PriceTable t = client().download({"MSFT", "NOSUCH", "CAPIO.ST", "QQQ", "MSFT"},
                                         daily("2020-01-01", "2021-02-04", std::nullopt));
  // MSFT from 2021-02-01, QQQ on 2020-01-02 only: the union of their days.
  ASSERT_EQ(t.rows(), 4u);
  EXPECT_EQ(t.dates.front(), "2020-01-02");
  EXPECT_EQ(t.dates[1], "2021-02-01");
  EXPECT_EQ(t.dates.back(), "2021-02-03");
  const std::vector<std::string> expected_labels = {
      "Open/MSFT",  "Open/QQQ",  "High/MSFT",      "High/QQQ",      "Low/MSFT",    "Low/QQQ",
      "Close/MSFT", "Close/QQQ", "Adj Close/MSFT", "Adj Close/QQQ", "Volume/MSFT", "Volume/QQQ"};
  EXPECT_EQ(labels(t), expected_labels);
  EXPECT_TRUE(std::isnan(t.columns[6].values[0]));  // MSFT has no bar on 2020-01-02
  std::vector<std::string> charts = requested_charts();
  std::sort(charts.begin(), charts.end());  // they run side by side
  EXPECT_EQ(charts, (std::vector<std::string>{
                        "CAPIO.ST?period1=1577750400&interval=1d&includePrePost=false",
                        "MSFT?period1=1577750400&interval=1d&includePrePost=false",
                        "NOSUCH?period1=1577750400&interval=1d&includePrePost=false",
                        "QQQ?period1=1577750400&interval=1d&includePrePost=false"}));
  EXPECT_TRUE(clock_.sleeps().empty());
}

TEST_F(YahooHistory, DownloadLabelShapeFollowsTheOption) {
  const struct {
    std::vector<std::string> symbols;
    std::optional<bool> multi;
    std::vector<std::string> labels;
  } cases[] = {
      {{"QQQ"}, std::nullopt, {"Open", "High", "Low", "Close", "Adj Close", "Volume"}},
      {{"QQQ"}, false, {"Open", "High", "Low", "Close", "Adj Close", "Volume"}},
      {{"QQQ"},
       true,
       {"Open/QQQ", "High/QQQ", "Low/QQQ", "Close/QQQ", "Adj Close/QQQ", "Volume/QQQ"}},
      {{"NOSUCH"}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const PriceTable t = client().download(c.symbols, daily("2020-01-02", "2020-01-03", c.multi));
    EXPECT_EQ(labels(t), c.labels);
    EXPECT_EQ(t.rows(), c.labels.empty() ? 0u : 1u);
  }
}

TEST_F(YahooHistory, ThrottledSymbolIsRetriedInsideTheDownload) {
  answered_briskly();
  replay().control("scenario",
                   R"([{"endpoint":"chart","symbol":"MSFT","kind":"throttle","times":2}])");
  const PriceTable t = client().download({"QQQ", "MSFT"}, daily("2020-01-01", "2022-01-01", true));
  EXPECT_EQ(t.rows(), 234u);  // QQQ's one day and MSFT's 233
  expect_back_offs(clock_.sleeps(), {1.5, 3.0});  // 1 s and 2 s, each with half again as jitter
  const std::vector<std::string> charts = requested_charts();
  EXPECT_EQ(std::count_if(charts.begin(), charts.end(),
                          [](const std::string& c) { return c.starts_with("MSFT?"); }),
            3);
}

TEST_F(YahooHistory, DownloadFailsWhenThrottlingOutlastsTheRetries) {
  answered_briskly();
  replay().control("scenario", R"([{"endpoint":"chart","symbol":"MSFT","kind":"throttle"}])");
  const Failure f = failure_of([&] {
    client().download({"QQQ", "MSFT"}, daily("2020-01-01", nullptr, true));
  });
  // One symbol's retries are one sign of throttling, not a block: the
  // breaker stays closed, and the download fails with Yahoo's throttling once
  // the symbol's four retries are used up.
  EXPECT_EQ(f.kind(), FailureKind::RateLimit);
  EXPECT_EQ(f.message().find("chart of MSFT: Too Many Requests: Yahoo Finance is throttling requests"), 0u)
      << f.message();
  expect_back_offs(clock_.sleeps(), {1.5, 3.0, 6.0, 12.0});
  EXPECT_EQ(requested_charts().size(), 6u);  // QQQ once, MSFT five times
  EXPECT_EQ(client().diagnostics().find("breaker")->find("state")->as_string(), "closed");
}

TEST_F(YahooHistory, DownloadFailsOnATransportOrServerFailure) {
  const struct {
    const char* rule;
    FailureKind kind;
    const char* message = nullptr;  // the whole message, when it matters
  } cases[] = {
      {R"([{"endpoint":"chart","symbol":"MSFT","kind":"reset"}])", FailureKind::Network},
      {R"([{"endpoint":"chart","symbol":"MSFT","kind":"upstream_error"}])", FailureKind::HttpError},
      {R"([{"endpoint":"chart","symbol":"MSFT","kind":"non_json"}])", FailureKind::BadReply},
      // A failure names the symbol whose chart failed.
      {R"([{"endpoint":"chart","symbol":"MSFT","status":200,"content_type":"application/json",)"
       R"("body":"{\"chart\":{\"result\":[{\"meta\":{},\"timestamp\":[1],\"indicators\":{\"quote\":[{}]}}]}}"}])",
       FailureKind::BadReply, "chart of MSFT: malformed chart reply from Yahoo Finance for MSFT: no close prices"},
  };
  for (const auto& c : cases) {
    replay().control("scenario", c.rule);
    const Failure f = failure_of([&] {
      client().download({"QQQ", "MSFT", "OCDO.L"}, daily("2020-01-01", nullptr, true));
    });
    EXPECT_EQ(f.kind(), c.kind) << c.rule << ": " << f.what();
    if (c.message != nullptr) {
      EXPECT_EQ(f.message(), c.message) << c.rule;
    }
  }
  // The client is still usable afterwards.
  replay().control("reset");
  EXPECT_EQ(client().download({"QQQ"}, daily("2020-01-02", "2020-01-03", std::nullopt)).rows(), 1u);
}

TEST_F(YahooHistory, AnAbsurdlyLongSymbolIsRefusedBeforeAnyRequest) {
  const std::string longest(kMaxSymbolSize, 'A');
  const std::string too_long(8 << 20, 'A');  // its address would be beyond libcurl's 8 MB
  const std::string refused = "a symbol must be at most 256 bytes, not " + std::to_string(too_long.size());
  const struct {
    const char* name;
    std::function<void()> lookup;
  } cases[] = {
      {"quote", [&] { client().open(too_long)->quick_quote(); }},
      {"splits", [&] { client().open(too_long)->splits(); }},
      {"profile", [&] { client().open(too_long)->info(); }},
      {"download, with others", [&] { client().download({"QQQ", too_long}, daily("2020-01-01", nullptr, true)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure f = failure_of(c.lookup);
    EXPECT_EQ(f.kind(), FailureKind::BadParam);
    EXPECT_EQ(f.message(), refused);
  }
  EXPECT_TRUE(replay().requests().empty());
  // The longest allowed is sent: Yahoo answers it as a symbol it does not know.
  EXPECT_EQ(failure_of([&] { client().open(longest)->quick_quote(); }).kind(), FailureKind::NotFound);
}

TEST_F(YahooHistory, WholeHistoryAnswersTheSplitLookupThatFollows) {
  // The full history of a symbol carries its splits: no second request.
  // (Only AAPL and TSLA count: a transfer an earlier test abandoned may
  // still reach the server after the reset.)
  const auto charts = [&] {
    std::vector<std::string> out;
    for (const std::string& c : requested_charts()) {
      if (c.starts_with("AAPL?") || c.starts_with("TSLA?")) out.push_back(c);
    }
    return out;
  };
  const PriceTable t = client().open("AAPL")->history(HistoryOptions{});
  EXPECT_FALSE(t.empty());
  client().open("AAPL")->splits();
  // (The repair of bad prices asks for the dividends as well.)
  EXPECT_EQ(charts(), std::vector<std::string>{"AAPL?period1=-1388513600&interval=1d&"
                                               "includePrePost=false&events=div|split|capitalGains"});
  // Handed out once: the next lookup asks Yahoo, monthly bars from 1970.
  const SplitSeries second = client().open("AAPL")->splits();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].date, "2020-08-31");
  EXPECT_EQ(second[0].ratio, 4.0);
  EXPECT_EQ(charts().back(),
            "AAPL?period1=-1388513600&interval=1mo&includePrePost=false&events=split");
  EXPECT_EQ(charts().size(), 2u);
  // The one-symbol download of the whole history does the same.
  client().download({"TSLA"}, DownloadOptions{});
  EXPECT_TRUE(client().open("TSLA")->splits().empty());
  EXPECT_EQ(charts().size(), 3u);
}

TEST_F(YahooHistory, BoundedHistoriesDoNotAnswerTheSplitLookup) {
  for (const auto& [start, end] : std::vector<std::pair<const char*, const char*>>{
           {nullptr, "2025-01-01"}, {"2020-01-01", nullptr}}) {
    replay().control("reset");
    HistoryOptions o;
    if (start) o.start = start;
    if (end) o.end = end;
    client().open("AAPL")->history(o);
    client().open("AAPL")->splits();
    EXPECT_EQ(requested_charts().size(), 2u) << (start ? start : "-") << " " << (end ? end : "-");
  }
}

TEST_F(YahooHistory, AnExpectedSplitLookupIsSentWithTheBoundedHistory) {
  // Each answer takes a second: requests sent one after the other would
  // reach the server a second apart.
  replay().control("scenario", R"([{"endpoint":"chart","delay":1}])");
  HistoryOptions window;
  window.start = "2020-01-01";
  window.end = "2021-01-01";
  client().expect_splits("AAPL", window);
  EXPECT_FALSE(client().download({"AAPL"}, daily("2020-01-01", "2021-01-01", false)).empty());
  const SplitSeries splits = client().open("AAPL")->splits();
  ASSERT_EQ(splits.size(), 1u);
  EXPECT_EQ(splits[0].date, "2020-08-31");
  const json::Array log = replay().requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_LT(std::abs(*json::number_of(*log[1].find("time")) - *json::number_of(*log[0].find("time"))),
            0.9);
  // Sent side by side, they reach the server in either order.
  std::vector<std::string> charts = requested_charts();
  std::sort(charts.begin(), charts.end());
  EXPECT_EQ(charts, (std::vector<std::string>{
                        "AAPL?period1=-1388513600&interval=1mo&includePrePost=false&events=split",
                        // With the repair's events and 30 days before the first.
                        "AAPL?period1=1575158400&interval=1d&includePrePost=false&"
                        "events=div|split|capitalGains"}));
  // Taken once: the next lookup asks again.
  client().open("AAPL")->splits();
  EXPECT_EQ(requested_charts().size(), 3u);
}

TEST_F(YahooHistory, AnExpectedSplitLookupKeepsWhatItsOwnRequestGives) {
  HistoryOptions window;
  window.start = "2020-01-01";
  // The whole history carries the splits: nothing is sent ahead.
  client().expect_splits("AAPL", HistoryOptions{});
  EXPECT_TRUE(requested_charts().empty());
  // An unknown symbol has no splits; a failure is the lookup's failure.
  client().expect_splits("NOSUCH", window);
  EXPECT_TRUE(client().open("NOSUCH")->splits().empty());
  replay().control("scenario", R"([{"endpoint":"chart","status":500,"body":""}])");
  client().expect_splits("AAPL", window);
  EXPECT_EQ(failure_of([&] { client().open("AAPL")->splits(); }).message(),
            "HTTP 500 from Yahoo Finance for chart of AAPL");
}

TEST_F(YahooHistory, SymbolsWithoutPricesGiveEmptyTables) {
  const struct {
    const char* symbol;
    const char* start;
    const char* end;
    std::size_t splits;
  } cases[] = {
      {"NOSUCH", nullptr, nullptr, 0},          // 404 "No data found, symbol may be delisted"
      {"CAPIO.ST", nullptr, nullptr, 0},        // the placeholder of a dead symbol
      {"TSLA", "2005-01-01", "2006-01-01", 0},  // 400 "Data doesn't exist" before the first trade
      {"AAPL", "2020-09-05", "2020-09-08", 1},  // a long weekend
      {"AAPL", "2020-09-05", "2020-09-05", 1},  // nothing wanted: no request for prices
  };
  for (const auto& c : cases) {
    HistoryOptions o;
    if (c.start) o.start = c.start;
    if (c.end) o.end = c.end;
    EXPECT_TRUE(client().open(c.symbol)->history(o).empty()) << c.symbol;
    EXPECT_EQ(client().open(c.symbol)->splits().size(), c.splits) << c.symbol;
  }
  EXPECT_EQ(requested_charts().size(), 7u);  // the two whole histories answered their split lookups
  // quote still fails for an unknown symbol.
  EXPECT_EQ(failure_of([&] { client().open("NOSUCH")->quick_quote(); }).kind(), FailureKind::NotFound);
}

TEST_F(YahooHistory, RefusesOptionsItDoesNotSupport) {
  HistoryOptions adjusted;
  adjusted.auto_adjust = true;
  HistoryOptions actions;
  actions.event_columns = true;
  HistoryOptions bad_date;
  bad_date.start = "01/02/2024";
  for (const HistoryOptions& o : {adjusted, actions}) {
    EXPECT_EQ(failure_of([&] { client().open("AAPL")->history(o); }).kind(), FailureKind::Unsupported);
  }
  EXPECT_EQ(failure_of([&] { client().open("AAPL")->history(bad_date); }).kind(),
            FailureKind::BadParam);
  EXPECT_TRUE(requested_charts().empty());
}

}  // namespace
}  // namespace mds::yahoo
