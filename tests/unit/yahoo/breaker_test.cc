// Throttling seen from the methods, against the local replay server over both
// transports, with the client's clock in the test's hands: a wave of 429s
// costs its back-offs and never blacks out the other methods; a block opens
// the breaker, a probe after each cool-down asks again, and while it is open
// every method fails at once with its text, without a request and without a
// wait.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "failure_of.h"
#include "fake_market_data.h"
#include "json/parser.h"
#include "json_text.h"
#include "json/writer.h"
#include "prices/history.h"
#include "prices/quote.h"
#include "prices/quote_bulk.h"
#include "prices/splits.h"
#include "profiles/profile.h"
#include "profiles/profile_bulk.h"
#include "replay_process.h"
#include "yahoo/client.h"

namespace mds::yahoo {
namespace {

using testing::failure_of;
using testing::FakeClock;
using testing::params_of;
using testing::Transport;

constexpr const char* kBreakerText = "nothing is sent to Yahoo until";

class YahooBreaker : public testing::ReplayTest {
 protected:
  YahooClient& client() {
    if (!client_) {
      client_ = std::make_unique<YahooClient>(hosts_config(), clock_);
    }
    return *client_;
  }

  // A quote, a request of its own as the host sends it, `after` seconds on
  // the client's clock: long enough for the pace set by throttling, so that
  // nothing waits in real time.
  json::Value quote(const char* symbol, double after = 31) {
    clock_.sleep_for(marketdata::Seconds(after));
    client().begin_request();
    return prices::quote(client(), params_of(std::string(R"({"ticker":")") + symbol + "\"}"));
  }

  // One answer, then a block: the charts of three symbols throttled, each
  // after the wait the pacer asks for (its pace, 5 s after the first signal and
  // 30 s after the second), open the breaker once 429s have come for 30 s.
  void open_breaker() {
    quote("AAPL");
    replay().control("scenario", R"([{"endpoint":"chart","kind":"throttle"}])");
    const struct {
      const char* symbol;
      double after;
    } blocked[] = {{"MSFT", 0}, {"QQQ", 6}, {"TSLA", 31}};
    for (const auto& b : blocked) {
      const Failure f = failure_of([&] { quote(b.symbol, b.after); });
      EXPECT_TRUE(is_throttling(f.kind())) << b.symbol << ": " << f.message();
    }
    const Failure refused = failure_of([&] { quote("AAPL", 0); });
    ASSERT_EQ(refused.kind(), FailureKind::BreakerOpen) << refused.message();
    replay().control("reset");
  }

  FakeClock clock_{1765000000};
  std::unique_ptr<YahooClient> client_;
};

TEST_P(YahooBreaker, AProbeAnsweredWithAServerErrorClosesIt) {
  const struct {
    long status;
    const char* error;  // the probe's own answer; nullptr: answered (503 is sent once more)
  } cases[] = {{500, "HTTP 500 from Yahoo Finance for chart of AAPL: oops"}, {503, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    client_.reset();
    open_breaker();
    clock_.sleep_for(marketdata::Seconds(60));
    replay().control("scenario", R"([{"endpoint":"chart","status":)" + std::to_string(c.status) +
                                     R"(,"body":"oops","times":1}])");
    if (c.error) {
      EXPECT_EQ(failure_of([&] { quote("AAPL"); }).message(), c.error);
    } else {
      // The 503 is sent again 300 ms later, at the pace the throttling set:
      // the client's clock moves on meanwhile, so the test does not wait it.
      std::jthread later([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        clock_.sleep_for(marketdata::Seconds(31));
      });
      EXPECT_TRUE(quote("AAPL").is_object());
    }
    // Closed: the next requests go and are answered.
    for (const char* symbol : {"AAPL", "MSFT"}) EXPECT_TRUE(quote(symbol).is_object()) << symbol;
    EXPECT_EQ(client().diagnostics().find("breaker")->find("state")->as_string(), "closed");
  }
}

TEST_P(YahooBreaker, EveryMethodFailsAtOnceWhileItIsOpen) {
  open_breaker();
  replay().control("reset");
  const std::size_t waits = clock_.sleeps().size();
  const struct {
    const char* method;
    json::Value (*call)(marketdata::MarketData&, const json::Value&);
    const char* params;
    std::string named;  // what the breaker's text follows: the refused lookup of a symbol
  } cases[] = {
      {"quote", prices::quote, R"({"ticker":"AAPL"})", ""},
      {"history", prices::history, R"({"ticker":"AAPL","from":"2020-01-01"})", "chart of AAPL: "},
      {"history_bulk", prices::history_bulk, R"({"tickers":["AAPL","MSFT"]})", "chart of AAPL: "},
      {"splits_bulk", prices::splits_bulk, R"({"tickers":["AAPL","TSLA"]})", "split history of AAPL: "},
      {"profile", profiles::profile, R"({"ticker":"AAPL"})", ""},
  };
  for (const auto& c : cases) {
    const Failure f = failure_of([&] { c.call(client(), params_of(c.params)); });
    EXPECT_EQ(f.kind(), FailureKind::BreakerOpen) << c.method;
    EXPECT_NE(f.message().find(kBreakerText), std::string::npos) << c.method << ": " << f.message();
    EXPECT_EQ(f.message().find(c.named + "Too Many Requests"), 0u) << c.method << ": " << f.message();
  }
  // The bulk methods fail each entry with the same text, unretried.
  for (const auto bulk : {profiles::profile_bulk, prices::quote_bulk}) {
    const json::Value entries =
        bulk(client(), params_of(R"({"tickers":["AAPL","MSFT","QQQ"],"concurrency":3})"));
    ASSERT_EQ(entries.as_array().size(), 3u);
    for (const json::Value& entry : entries.as_array()) {
      EXPECT_EQ(*entry.find("ok"), json::Value(false));
      EXPECT_NE(entry.find("error")->as_string().find(kBreakerText), std::string::npos);
    }
  }
  EXPECT_EQ(clock_.sleeps().size(), waits);  // no back-off, no second attempt's wait
  EXPECT_EQ(replay().requests().size(), 0u);
}

// Entries of a bulk answer, as "ok" flags.
std::vector<bool> oks(const json::Value& entries) {
  std::vector<bool> out;
  for (const json::Value& e : entries.as_array()) out.push_back(e.find("ok")->as_bool());
  return out;
}

TEST_P(YahooBreaker, AWaveOfThreeServesProfileBulkAtItsDefaultsAndBlacksOutNothing) {
  // The replay server's "throttling" scenario: the first three charts and
  // quoteSummary answers are 429s.
  replay().control("scenario", R"([{"kind":"throttle","endpoint":"chart","times":3},
                                   {"kind":"throttle","endpoint":"quoteSummary","times":3}])");
  const json::Value entries =
      profiles::profile_bulk(client(), params_of(R"({"tickers":["AAPL","QQQ"]})"));
  EXPECT_EQ(oks(entries), (std::vector<bool>{true, true})) << json::to_string(entries);
  // AAPL waited out three back-offs (1 s, 2 s and 4 s, each with half again as jitter).
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{1.5, 3.0, 6.0}));
  EXPECT_EQ(replay().count("quoteSummary"), 5u);
  // A quote right after is sent to Yahoo: its chart's 429s are Yahoo's throttling, each
  // quote after the back-off, never the breaker's refusal nor advice to leave the network.
  for (int i = 0; i < 3; ++i) {
    const Failure f = failure_of([&] { quote("AAPL", 1 << i); });
    EXPECT_EQ(f.kind(), FailureKind::RateLimit) << f.message();
    EXPECT_EQ(f.message().find("Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)"), 0u)
        << f.message();
  }
  EXPECT_TRUE(quote("AAPL", 4).find("price")->is_number());
  EXPECT_EQ(replay().count("chart"), 4u);
  EXPECT_EQ(client().diagnostics().find("breaker")->find("openings")->as_int(), 0);
}

TEST_P(YahooBreaker, ASymbolThrottledFourTimesIsServedAfterFourBackOffs) {
  replay().control("scenario", R"([{"kind":"throttle","endpoint":"quoteSummary","times":4}])");
  const json::Value entries = profiles::profile_bulk(client(), params_of(R"({"tickers":["QQQ"]})"));
  EXPECT_EQ(oks(entries), (std::vector<bool>{true})) << json::to_string(entries);
  EXPECT_EQ(clock_.sleeps(), (std::vector<double>{1.5, 3.0, 6.0, 12.0}));
  EXPECT_EQ(replay().count("quoteSummary"), 5u);
  EXPECT_EQ(client().diagnostics().find("breaker")->find("state")->as_string(), "closed");
}

TEST_P(YahooBreaker, ABlockOpensItAndAProbeAfterEachCoolDownAsksAgain) {
  open_breaker();
  EXPECT_EQ(replay().count("chart"), 0u);  // reset after the block: what follows
  // The first probe is throttled: open again for five minutes, and now the
  // text advises another network.
  replay().control("scenario", R"([{"endpoint":"chart","kind":"throttle"}])");
  const Failure probed = failure_of([&] { quote("AAPL", 60); });
  EXPECT_EQ(probed.kind(), FailureKind::BreakerOpen) << probed.message();
  const Failure refused = failure_of([&] { quote("AAPL", 1); });
  EXPECT_NE(refused.message().find("(in 299 s)"), std::string::npos) << refused.message();
  EXPECT_NE(refused.message().find("use another network or a proxy (HTTPS_PROXY)"), std::string::npos);
  EXPECT_EQ(replay().count("chart"), 1u);
  // The next probe is answered: closed, and a bulk of fresh symbols goes at
  // once, unpaced, without a wait.
  replay().control("reset");
  EXPECT_TRUE(quote("AAPL", 300).find("price")->is_number());
  const std::size_t waits = clock_.sleeps().size();
  const json::Value entries = prices::quote_bulk(
      client(), params_of(R"({"tickers":["MSFT","QQQ","TSLA","OCDO.L","0P000071W8.TO"]})"));
  EXPECT_EQ(oks(entries), std::vector<bool>(5, true)) << json::to_string(entries);
  EXPECT_EQ(clock_.sleeps().size(), waits);
  EXPECT_EQ(client().diagnostics().find("breaker")->find("state")->as_string(), "closed");
}

TEST_P(YahooBreaker, ACrumbFetchThatFailedWithAServerErrorIsTriedAgainWithinSeconds) {
  replay().control("scenario", R"([{"endpoint":"getcrumb","status":500,"body":"oops","times":1}])");
  const json::Value params = params_of(R"({"ticker":"AAPL"})");
  EXPECT_EQ(failure_of([&] { profiles::profile(client(), params); }).kind(), FailureKind::HttpError);
  clock_.sleep_for(marketdata::Seconds(4));
  EXPECT_EQ(profiles::profile(client(), params).find("ticker")->as_string(), "AAPL");
  EXPECT_EQ(replay().count("getcrumb"), 2u);
}

TEST_P(YahooBreaker, AForgottenSplitLookupIsNotHandedOut) {
  // The lookup started ahead fails; once it is forgotten (its history ended),
  // a later lookup asks again instead of taking that answer.
  replay().control("scenario", R"([{"endpoint":"chart","status":500,"body":""}])");
  HistoryOptions window;
  window.start = "2020-01-01";
  client().expect_splits("AAPL", window);
  for (int i = 0; i < 500 && replay().count("chart") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  client().forget_splits("AAPL");
  replay().control("reset");
  EXPECT_EQ(client().open("AAPL")->splits().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Yahoo, YahooBreaker, ::testing::Values(Transport::kPlain, Transport::kTls),
                         testing::transport_name);

}  // namespace
}  // namespace mds::yahoo
