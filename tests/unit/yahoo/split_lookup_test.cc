// The split lookup of `history` and `splits_bulk` against the local replay
// server over both transports: a lookup that got no answer fails the request
// naming the symbol, one that Yahoo answered gives its splits or none; and a
// failed many-symbol download names the symbol whose chart failed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/failure.h"
#include "failure_of.h"
#include "fake_market_data.h"
#include "json/parser.h"
#include "json_text.h"
#include "json/writer.h"
#include "prices/history.h"
#include "prices/splits.h"
#include "replay_process.h"
#include "yahoo/client.h"

namespace mds::yahoo {
namespace {

using testing::failure_of;
using testing::FakeClock;
using testing::params_of;
using testing::Transport;

// A rule for the split lookups of AAPL only: of the chart requests, they alone
// ask for monthly bars.
std::string split_rule(const std::string& action) {
  return R"([{"endpoint":"chart","symbol":"AAPL","query":{"interval":"1mo"},)" + action + "}]";
}

class SplitLookup : public testing::ReplayTest {
 protected:
  // A fresh client for each call, so that no pace or breaker state of one
  // case reaches the next.
  YahooClient& client() {
    YahooConfig config = hosts_config();
    config.stall_timeout = std::chrono::seconds(1);
    client_ = std::make_unique<YahooClient>(std::move(config), clock_);
    return *client_;
  }

  FakeClock clock_{1765000000};
  std::unique_ptr<YahooClient> client_;
};

// The two requests that read a split history: a history with a window (its
// split lookup is a request of its own) and splits_bulk.
const struct {
  const char* method;
  json::Value (*call)(marketdata::MarketData&, const json::Value&);
  const char* params;
} kLookups[] = {
    {"history", prices::history, R"({"ticker":"AAPL","from":"2020-08-25","to":"2020-09-05"})"},
    {"splits_bulk", prices::splits_bulk, R"({"tickers":["AAPL"]})"},
};

TEST_P(SplitLookup, ALookupThatGotNoAnswerFailsNamingTheSymbol) {
  const struct {
    const char* fault;
    std::string rule;
    FailureKind kind;
    const char* text;  // what follows "split history of AAPL: "
  } cases[] = {
      {"500 every time", split_rule(R"("status":500,"body":"oops")"), FailureKind::HttpError,
       "HTTP 500 from Yahoo Finance for chart of AAPL: oops"},
      {"503 every time, after the engine's retry", split_rule(R"("kind":"outage")"),
       FailureKind::HttpError, "HTTP 503 from Yahoo Finance for chart of AAPL"},
      {"cut short every time", split_rule(R"("kind":"truncate")"), FailureKind::Network,
       "the answer was cut short"},
      {"malformed every time", split_rule(R"("kind":"non_json")"), FailureKind::BadReply,
       "malformed chart reply from Yahoo Finance for AAPL: not JSON"},
  };
  for (const auto& c : cases) {
    for (const auto& lookup : kLookups) {
      SCOPED_TRACE(std::string(c.fault) + ", " + lookup.method);
      replay().control("scenario", c.rule);
      const Failure f = failure_of([&] { lookup.call(client(), params_of(lookup.params)); });
      EXPECT_EQ(f.kind(), c.kind) << f.message();
      EXPECT_EQ(f.message().find(std::string("split history of AAPL: ") + c.text), 0u) << f.message();
    }
  }
}

TEST_P(SplitLookup, AStalledLookupFailsNamingTheSymbol) {
  // Each attempt waits out the stall time (1 s) in real time: one method
  // here, splits_bulk in the service's own tests.
  replay().control("scenario", split_rule(R"("kind":"stall","seconds":5)"));
  const Failure f = failure_of([&] { prices::history(client(), params_of(kLookups[0].params)); });
  EXPECT_EQ(f.kind(), FailureKind::Network);
  EXPECT_EQ(f.network_cause(), NetworkCause::kTimeout);
  EXPECT_EQ(f.message().find("split history of AAPL: timed out: no data for 1 s ("), 0u) << f.message();
}

TEST_P(SplitLookup, AnUnreachableYahooFailsTheLookupNamingTheSymbol) {
  // Nothing listens on the discard port of 127.0.0.1: over plain HTTP it is
  // the base URL, through the front every Yahoo host is sent there.
  YahooConfig config = replay().yahoo_config();
  std::string address = "http://127.0.0.1:9";
  if (GetParam() == Transport::kTls) {
    config.base_url.clear();
    config.connect_to = {"::127.0.0.1:9"};
    address = "https://query2.finance.yahoo.com:443";
  } else {
    config.base_url = address;
  }
  YahooClient unreachable(std::move(config), clock_);
  const Failure f =
      failure_of([&] { prices::splits_bulk(unreachable, params_of(R"({"tickers":["AAPL"]})")); });
  EXPECT_EQ(f.kind(), FailureKind::Network);
  EXPECT_EQ(f.network_cause(), NetworkCause::kConnect);
  EXPECT_EQ(f.message(), "split history of AAPL: could not connect to the server (" + address + ")");
}

TEST_P(SplitLookup, ALookupThatYahooAnsweredGivesItsSplitsOrNone) {
  const struct {
    const char* name;
    std::string rule;  // empty: as recorded
    const char* splits;
  } cases[] = {
      {"as recorded", "", R"([{"date": "2020-08-31", "ratio": 4.0}])"},
      {"failed once, then answered", split_rule(R"("status":500,"body":"oops","times":1)"),
       R"([{"date": "2020-08-31", "ratio": 4.0}])"},
      {"no split events",
       split_rule(R"("kind":"chart","chart":{"chart":{"result":[{"meta":{"symbol":"AAPL"},)"
                  R"("timestamp":[1598832000],"indicators":{"quote":[{"close":[129.0]}]}}]}})"),
       "[]"},
      {"a symbol Yahoo does not know",
       split_rule(R"("status":404,"json":{"chart":{"result":null,"error":{"code":"Not Found",)"
                  R"("description":"No data found, symbol may be delisted"}}})"),
       "[]"},
  };
  for (const auto& c : cases) {
    for (const auto& lookup : kLookups) {
      SCOPED_TRACE(std::string(c.name) + ", " + lookup.method);
      if (c.rule.empty()) {
        replay().control("reset");
      } else {
        replay().control("scenario", c.rule);
      }
      const json::Value result = lookup.call(client(), params_of(lookup.params));
      const json::Value* splits = std::string(lookup.method) == "history"
                                      ? result.find("splits")
                                      : result.find("results")->find("AAPL");
      ASSERT_NE(splits, nullptr) << json::to_string(result);
      EXPECT_EQ(json::to_string(*splits), c.splits);
    }
  }
}

TEST_P(SplitLookup, AFailedDownloadOfManyNamesTheSymbol) {
  const struct {
    const char* fault;
    const char* rule;
    FailureKind kind;
    const char* text;  // how the text starts
  } cases[] = {
      {"cut short", R"([{"endpoint":"chart","symbol":"MSFT","kind":"truncate"}])", FailureKind::Network,
       "chart of MSFT: the answer was cut short"},
      {"stalled", R"([{"endpoint":"chart","symbol":"MSFT","kind":"stall","seconds":5}])",
       FailureKind::Network, "chart of MSFT: timed out: no data for 1 s"},
      {"5xx", R"([{"endpoint":"chart","symbol":"MSFT","status":500,"body":"oops"}])",
       FailureKind::HttpError, "HTTP 500 from Yahoo Finance for chart of MSFT: oops"},
      {"malformed", R"([{"endpoint":"chart","symbol":"MSFT","kind":"non_json"}])", FailureKind::BadReply,
       "chart of MSFT: malformed chart reply from Yahoo Finance for MSFT: not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    replay().control("scenario", c.rule);
    const Failure f = failure_of([&] {
      prices::history_bulk(client(), params_of(R"({"tickers":["QQQ","MSFT"],"from":"2020-01-01"})"));
    });
    EXPECT_EQ(f.kind(), c.kind) << f.message();
    EXPECT_EQ(f.message().find(c.text), 0u) << f.message();
  }
}

INSTANTIATE_TEST_SUITE_P(Yahoo, SplitLookup, ::testing::Values(Transport::kPlain, Transport::kTls),
                         testing::transport_name);

}  // namespace
}  // namespace mds::yahoo
