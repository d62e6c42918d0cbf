// The Yahoo client's symbol search against the local replay server over both
// transports: the recorded searches, the chart lookup when search finds
// nothing, the request as sent, and the failures that fail a search.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure_of.h"
#include "replay_process.h"
#include "yahoo/client.h"

namespace mds::yahoo {
namespace {

using testing::failure_of;
using testing::Transport;

class YahooSearch : public testing::ReplayTest {
 protected:
  static std::vector<std::string> symbols(const std::vector<marketdata::SearchMatch>& matches) {
    std::vector<std::string> out;
    for (const auto& m : matches) out.push_back(m.symbol);
    return out;
  }
};

TEST_P(YahooSearch, AnswersFromTheRecordedSearches) {
  const struct {
    const char* query;
    std::size_t limit;
    std::vector<std::string> symbols;
    std::size_t charts;  // chart requests made
  } cases[] = {
      {"AAPL", 10, {"AAPL", "AAPU", "AAPL251219C00120000", "AAPL250620P00210000", "AAPL260116P00170000",
                    "AAPL250620P00200000"}, 0},
      {"AAPL", 2, {"AAPL", "AAPU"}, 0},
      {"Bayerische Motoren Werke AG", 3, {"BMW.DE", "BMW.SG", "BAMXF"}, 0},
      {"EUR", 10, {"EURUSD=X", "EURHUF=X", "EURCHF=X", "GBPEUR=X", "EURRUB=X"}, 0},
      {"EURUSD=X", 10, {"EURUSD=X"}, 0},
      {"BJ0CDD2", 10, {"MNTN.L"}, 0},  // a SEDOL
      {"0P000071W8.TO", 10, {"0P000071W8.TO"}, 0},
      // Search finds nothing: the chart has the last word on a symbol-shaped text.
      {"NO0010123060", 10, {}, 1},  // an ISIN that neither knows
      {"0P0000XTS7", 10, {"0P0000XTS7"}, 1},
      // Not the shape of a symbol: a blank inside, more than 20 characters.
      {"no such company", 10, {}, 0},
      {"NOSUCHSYMBOLATALL.XYZ", 10, {}, 0},
  };
  YahooClient client(replay().yahoo_config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    replay().control("reset");
    EXPECT_EQ(symbols(client.search(c.query, c.limit)), c.symbols);
    EXPECT_EQ(replay().count("search"), 1u);
    EXPECT_EQ(replay().count("chart"), c.charts);
  }
}

TEST_P(YahooSearch, MatchesCarryNameTypeAndExchange) {
  YahooClient client(replay().yahoo_config());
  const auto first = client.search("BJ0CDD2", 10).at(0);
  EXPECT_EQ(first.name, "The Schiehallion Fund Limited");
  EXPECT_EQ(first.type, "EQUITY");
  EXPECT_EQ(first.exchange, "London");
  const auto fund = client.search("0P0000XTS7", 10).at(0);  // from the chart's meta
  EXPECT_EQ(fund.name, "GS USD Liquid Reserve R Acc");
  EXPECT_EQ(fund.type, "MUTUALFUND");
  EXPECT_EQ(fund.exchange, "OTC Markets OTCPK");
}

TEST_P(YahooSearch, TheQueryGoesIntoTheAddressPercentEncoded) {
  YahooClient client(replay().yahoo_config());
  const std::string query = "A&quotesCount=99 #x/../v8?";
  client.search(query, 7);
  const json::Array requests = replay().requests();
  ASSERT_EQ(requests.size(), 1u);
  const json::Value& request = requests.at(0);
  EXPECT_EQ(request.find("path")->as_string(), "/v1/finance/search");
  const json::Value* params = request.find("query");
  EXPECT_EQ(params->find("q")->as_string(), query);
  EXPECT_EQ(params->find("quotesCount")->as_string(), "7");
  EXPECT_EQ(params->find("newsCount")->as_string(), "0");
  EXPECT_EQ(params->find("crumb"), nullptr);
}

TEST_P(YahooSearch, FailuresOfTheSearchOrOfItsChartLookupFailIt) {
  const struct {
    const char* rule;
    const char* query;
    FailureKind kind;
    const char* text;  // how the message starts
  } cases[] = {
      {R"({"endpoint": "search", "kind": "throttle"})", "AAPL", FailureKind::RateLimit,
       "Too Many Requests: Yahoo Finance is throttling requests"},
      {R"({"endpoint": "chart", "kind": "throttle"})", "0P0000XTS7", FailureKind::RateLimit,
       "Too Many Requests: Yahoo Finance is throttling requests"},
      {R"({"endpoint": "search", "status": 500, "body": "oops"})", "AAPL", FailureKind::HttpError,
       "HTTP 500 from Yahoo Finance for search of 'AAPL': oops"},
      {R"({"endpoint": "search", "kind": "non_json"})", "AAPL", FailureKind::BadReply,
       "unreadable search reply from Yahoo Finance for 'AAPL'"},
      {R"({"endpoint": "search", "status": 200, "body": "<html></html>", "content_type": "text/html"})", "AAPL",
       FailureKind::BadReply, "unexpected text/html reply from Yahoo Finance for search of 'AAPL'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    replay().control("reset");
    replay().control("scenario", std::string("[") + c.rule + "]");
    YahooClient client(replay().yahoo_config());
    const Failure failure = failure_of([&] { client.search(c.query, 10); });
    EXPECT_EQ(failure.kind(), c.kind);
    EXPECT_EQ(failure.message().rfind(c.text, 0), 0u) << failure.message();
  }
}

TEST_P(YahooSearch, AnAnswerFarLargerThanASearchsIsRefused) {
  replay().control("scenario", R"([{"endpoint": "search", "kind": "endless"}])");
  YahooClient client(replay().yahoo_config());
  const Failure failure = failure_of([&] { client.search("AAPL", 10); });
  EXPECT_EQ(failure.kind(), FailureKind::BadReply);
  EXPECT_NE(failure.message().find("is larger than 1 MB"), std::string::npos) << failure.message();
}

INSTANTIATE_TEST_SUITE_P(Yahoo, YahooSearch, ::testing::Values(Transport::kPlain, Transport::kTls),
                         testing::transport_name);

}  // namespace
}  // namespace mds::yahoo
