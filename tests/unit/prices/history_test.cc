// The history and history_bulk handlers against the scripted client: which calls they make, in what order, with which waits, and what
// they answer.
#include "prices/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "base/failure.h"
#include "failure_of.h"
#include "fake_market_data.h"
#include "json/parser.h"
#include "json/writer.h"
#include "json_text.h"
#include "prices/splits.h"

namespace mds::prices {
namespace {

using marketdata::PriceTable;
using marketdata::SplitSeries;
using testing::FakeMarketData;
using testing::params_of;
using testing::text_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A one-level table of closes and adjusted closes.
PriceTable one_level(std::vector<std::string> dates, std::vector<double> close,
                     std::vector<double> adj) {
  // Each value belongs to the date at the same index, so both lists have to be as long as the
  // dates. Labels with one part are what the single-symbol requests get; two_level below builds
  // the (field, symbol) kind.
  return PriceTable{.dates = std::move(dates),
                    .columns = {{.label = {"Close"}, .values = std::move(close)},
                                {.label = {"Adj Close"}, .values = std::move(adj)}}};
}

// Shared by many tests and const: a test that needs a changed table takes a copy. kTwoDaysRows is
// the JSON expected for it, so the two have to be edited together. Whole numbers are written with
// a decimal, 10 as 10.0.
const PriceTable kTwoDays = one_level({"2024-01-02", "2024-01-03"}, {10, 11}, {9.5, 10.5});
const char* const kTwoDaysRows = R"([{"date": "2024-01-02", "close": 10.0, "adjClose": 9.5}, )"
                                 R"({"date": "2024-01-03", "close": 11.0, "adjClose": 10.5}])";

using testing::failure_of;

TEST(History, TriesDownloadThenTickerWithTheirWaits) {
  // Each of these lacks one half of a table: one has a column and no dates, the other a date and
  // no columns. Either has to count as no answer, just like PriceTable{}, so that the handler
  // moves on.
  const PriceTable no_rows{.dates = {}, .columns = {{.label = {"Close"}, .values = {}}}};
  const PriceTable no_columns{.dates = {"2024-01-02"}, .columns = {}};
  struct Case {
    const char* name;
    std::vector<PriceTable> downloads;  // answers in order; the last one repeats
    std::vector<PriceTable> histories;
    std::vector<std::string> calls;  // before the split lookup
    std::vector<double> sleeps;
    const char* source;
    bool has_rows;
  };
  // Read together, the cases fix the whole ladder: two downloads with 0.75 s between them, then
  // two ticker histories with 0.75 s between them, then one last history without a wait. No wait
  // separates the second download from the first history, since the third case records a single
  // one. {{}} is a list of one empty table, which then answers every further call too.
  const Case cases[] = {
      {.name = "first download has rows",
       .downloads = {kTwoDays},
       .histories = {},
       .calls = {"download AAPL start=- end=-"},
       .sleeps = {},
       .source = "download",
       .has_rows = true},
      {.name = "second download has rows",
       .downloads = {{}, kTwoDays},
       .histories = {},
       .calls = {"download AAPL start=- end=-", "download AAPL start=- end=-"},
       .sleeps = {0.75},
       .source = "download",
       .has_rows = true},
      {.name = "two empty downloads, then the first history has rows",
       .downloads = {{}},
       .histories = {kTwoDays},
       .calls = {"download AAPL start=- end=-", "download AAPL start=- end=-", "open AAPL",
                 "history AAPL start=- end=-"},
       .sleeps = {0.75},
       .source = "ticker",
       .has_rows = true},
      {.name = "tables without rows or without columns are empty answers",
       .downloads = {no_rows, no_columns},
       .histories = {no_rows, kTwoDays},
       .calls = {"download AAPL start=- end=-", "download AAPL start=- end=-", "open AAPL",
                 "history AAPL start=- end=-", "open AAPL", "history AAPL start=- end=-"},
       .sleeps = {0.75, 0.75},
       .source = "ticker",
       .has_rows = true},
      {.name = "every attempt empty: the last direct history too",
       .downloads = {{}},
       .histories = {{}},
       .calls = {"download AAPL start=- end=-", "download AAPL start=- end=-", "open AAPL",
                 "history AAPL start=- end=-", "open AAPL", "history AAPL start=- end=-",
                 "open AAPL", "history AAPL start=- end=-"},
       .sleeps = {0.75, 0.75},
       .source = "ticker",
       .has_rows = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMarketData fake;
    // Scripts are used up in the order given, so the first table answers the first attempt. Where
    // no history is scripted, the exact call list below also shows that the ticker path was not
    // reached.
    for (const PriceTable& t : c.downloads) fake.script_download("AAPL", t);
    for (const PriceTable& t : c.histories) fake.script_history("AAPL", t);
    fake.script_splits("AAPL", SplitSeries{{"2020-08-31", 4.0}});
    const json::Value result = history(fake, params_of(R"({"ticker":"AAPL"})"));

    // The split lookup is announced first, so that the client may fetch it
    // side by side with the prices, and made last.
    std::vector<std::string> calls = {"expect splits AAPL start=- end=-"};
    calls.insert(calls.end(), c.calls.begin(), c.calls.end());
    calls.insert(calls.end(), {"open AAPL", "splits AAPL", "forget splits AAPL"});
    EXPECT_EQ(fake.calls(), calls);
    EXPECT_EQ(fake.fake_clock().sleeps(), c.sleeps);
    // With no rows, "source" still names the last path tried and "hasAdjustedClose" turns false,
    // while the request itself succeeds and carries its splits.
    EXPECT_EQ(
        text_of(result),
        std::string(R"({"ticker": "AAPL", "rows": )") + (c.has_rows ? kTwoDaysRows : "[]") +
            R"(, "skipped": 0, "splits": [{"date": "2020-08-31", "ratio": 4.0}], "source": ")" +
            c.source + R"(", "hasAdjustedClose": )" + (c.has_rows ? "true" : "false") + "}");
  }
}

TEST(History, PassesTheWindowAndEchoesTheSymbol) {
  FakeMarketData fake;
  // The script is stored under lower-case "aapl" since this handler passes the symbol on as it was
  // given. history_bulk upper-cases its symbols instead.
  fake.script_download("aapl", kTwoDays);
  fake.script_splits("aapl", SplitSeries{{"2020-08-31", 4.0}, {"2014-06-09", 7.0}});
  const json::Value result =
      history(fake, params_of(R"({"ticker":"aapl","from":"2024-01-01","to":"2024-02-01"})"));
  // Both dates go to the client unchanged, for the prices and for the announcement of the splits.
  // The split lookup itself takes no window, which is why old splits can be in the answer.
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"expect splits aapl start=2024-01-01 end=2024-02-01",
                                      "download aapl start=2024-01-01 end=2024-02-01", "open aapl",
                                      "splits aapl", "forget splits aapl"}));
  // Splits from before "from" are listed all the same, in the client's order.
  EXPECT_EQ(text_of(*result.find("ticker")), R"("aapl")");
  EXPECT_EQ(text_of(*result.find("splits")),
            R"([{"date": "2020-08-31", "ratio": 4.0}, {"date": "2014-06-09", "ratio": 7.0}])");
  // Unadjusted daily bars, one level of labels, the client's repair on.
  const auto options = fake.download_options();
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].interval, "1d");
  EXPECT_FALSE(options[0].auto_adjust);
  EXPECT_FALSE(options[0].event_columns);
  EXPECT_FALSE(options[0].back_adjust);
  EXPECT_TRUE(options[0].repair);
  EXPECT_FALSE(options[0].keep_empty_rows);
  EXPECT_FALSE(options[0].parallel_fetch);
  // The option can be true, false or unset, and unset does not equal false. This line therefore
  // checks that the handler asks for one-level labels outright instead of leaving the choice to
  // the client.
  EXPECT_EQ(options[0].two_level_labels, false);
}

TEST(History, AWindowWithoutADayAsksOnlyForTheSplits) {
  // "to" is exclusive: a window from a day to the same day, or to an
  // earlier one, holds no day. No price path is tried and none is waited
  // for; the split history is answered as for any window.
  for (const char* params : {R"({"ticker":"AAPL","from":"2024-05-01","to":"2024-05-01"})",
                             R"({"ticker":"AAPL","from":"2024-05-01","to":"2023-01-01"})"}) {
    SCOPED_TRACE(params);
    FakeMarketData fake;
    fake.script_splits("AAPL", SplitSeries{{"2020-08-31", 4.0}});
    const json::Value result = history(fake, params_of(params));
    // Only the start of the first entry is compared, so the window announced with the splits is
    // left open here. The other three entries have to match whole, which shows that no download
    // and no history came between.
    const std::vector<std::string> calls = fake.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_TRUE(calls[0].starts_with("expect splits AAPL "));
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()),
              (std::vector<std::string>{"open AAPL", "splits AAPL", "forget splits AAPL"}));
    EXPECT_EQ(fake.fake_clock().sleeps(), std::vector<double>{});
    EXPECT_EQ(text_of(result),
              R"({"ticker": "AAPL", "rows": [], "skipped": 0, )"
              R"("splits": [{"date": "2020-08-31", "ratio": 4.0}], "source": "ticker", )"
              R"("hasAdjustedClose": false})");
  }
}

TEST(History, ASplitLookupWithoutAnAnswerFailsTheRequest) {
  // Prices without their split list would be turned into wrong as-traded
  // ones by the host; a symbol Yahoo does not know has no splits.
  FakeMarketData fake;
  fake.script_download("AAPL", kTwoDays);
  fake.script_splits("AAPL", Failure(FailureKind::HttpError, "HTTP 503 from Yahoo Finance for chart of AAPL"));
  const Failure f = failure_of([&] { history(fake, params_of(R"({"ticker":"AAPL"})")); });
  EXPECT_EQ(f.kind(), FailureKind::HttpError);
  EXPECT_EQ(f.message(), "split history of AAPL: HTTP 503 from Yahoo Finance for chart of AAPL");
  // The lookup is tried a second time before the request fails. The message then says whose split
  // history it was and keeps the client's text, and the kind stays HttpError.
  EXPECT_EQ(fake.count("splits AAPL"), 2u);
  // The forget call has to come on the failing path too, or the client would not be told to let go
  // of the announced splits.
  EXPECT_EQ(fake.calls().back(), "forget splits AAPL");

  // The counterpart: NotFound is taken as an answer, an empty list, and the request succeeds.
  FakeMarketData unknown;
  unknown.script_download("AAPL", kTwoDays);
  unknown.script_splits("AAPL", Failure(FailureKind::NotFound, "No data found, symbol may be delisted"));
  EXPECT_EQ(text_of(*history(unknown, params_of(R"({"ticker":"AAPL"})")).find("splits")), "[]");
}

TEST(History, RepairParamReachesBothPathsAndTheReportFollowsTheFlag) {
  // A copy, so the shared table stays without reports. The fake hands these entries back as the
  // client's own findings, and the handler has to carry them into the answer.
  PriceTable reported = kTwoDays;
  reported.repaired = {{.from = "2024-01-02", .to = "2024-01-03", .kind = "unit", .factor = 100.0, .rows = 2}};
  reported.suspect = {{.date = "2024-01-03", .kind = "step"}};
  FakeMarketData fake;
  // An empty download drives the request on to the ticker history, so one request shows the param
  // on both paths. The table with the reports then comes from the second path.
  fake.script_download("AAPL", PriceTable{});
  fake.script_history("AAPL", reported);
  const json::Value result = history(fake, params_of(R"({"ticker":"AAPL","repair":false})"));
  const std::vector<std::string> calls = fake.calls();
  // The log ends in "repair=off" here, while the history calls made with the default, as in the
  // first test, have no such ending.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "history AAPL start=- end=- repair=off"),
            calls.end());
  for (const auto& options : fake.download_options()) EXPECT_FALSE(options.repair);
  EXPECT_EQ(text_of(result),
            std::string(R"({"ticker": "AAPL", "rows": )") + kTwoDaysRows +
                R"(, "skipped": 0, "splits": [], "source": "ticker", "hasAdjustedClose": true, )"
                R"("repaired": [{"from": "2024-01-02", "to": "2024-01-03", "kind": "unit", "factor": 100.0, "rows": 2}], )"
                R"("suspect": [{"date": "2024-01-03", "kind": "step"}]})");
  // Absent and null mean on; anything but true or false fails naming the param.
  for (const char* params : {R"({"ticker":"AAPL"})", R"({"ticker":"AAPL","repair":null})",
                             R"({"ticker":"AAPL","repair":true})"}) {
    FakeMarketData on;
    on.script_download("AAPL", kTwoDays);
    const json::Value clean = history(on, params_of(params));
    // Each of the three ways has to arrive as on. The table holds no reports, so both keys are
    // left out rather than written as empty lists.
    EXPECT_TRUE(on.download_options().at(0).repair) << params;
    EXPECT_EQ(clean.find("repaired"), nullptr);
    EXPECT_EQ(clean.find("suspect"), nullptr);
  }
  // Nothing is converted: the text "false" and the number 0 are refused, not read as off. The
  // message shows a text or number as sent and an object only by its type.
  for (const auto& [params, message] : std::vector<std::pair<const char*, const char*>>{
           {R"({"ticker":"AAPL","repair":"false"})", R"('repair' must be true or false, not "false")"},
           {R"({"ticker":"AAPL","repair":0})", "'repair' must be true or false, not 0"},
           {R"({"ticker":"AAPL","repair":{}})", "'repair' must be true or false, not an object"}}) {
    FakeMarketData none;
    const Failure f = failure_of([&] { history(none, params_of(params)); });
    EXPECT_EQ(f.kind(), FailureKind::BadParam);
    EXPECT_EQ(f.message(), message);
    EXPECT_TRUE(none.calls().empty());
  }
}

TEST(History, ClientFailuresOfPriceFetchesEndTheRequest) {
  {
    FakeMarketData fake;
    // Empty tables lead on to the next attempt, but a throttled download does not: there is no
    // second download, no ticker history and no split lookup.
    fake.script_download("AAPL", Failure(FailureKind::RateLimit, "Too Many Requests"));
    Failure f = failure_of([&] { history(fake, params_of(R"({"ticker":"AAPL"})")); });
    EXPECT_EQ(f.what(), std::string("Too Many Requests"));
    // What the client fetched for the split lookup is let go all the same.
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"expect splits AAPL start=- end=-",
                                                      "download AAPL start=- end=-",
                                                      "forget splits AAPL"}));
  }
  {
    // A client that does not know the label-shape option is asked again
    // without it; a failure of that second call is not caught.
    FakeMarketData fake;
    // Two scripted failures for one attempt: the first makes the handler repeat the download
    // without the option, the second ends the request. The error that comes out is thus the second
    // one, with its text unchanged.
    fake.script_download("AAPL", Failure(FailureKind::Unsupported, "unknown option two_level_labels"));
    fake.script_download("AAPL", Failure(FailureKind::Network, "Could not resolve host"));
    Failure f = failure_of([&] { history(fake, params_of(R"({"ticker":"AAPL"})")); });
    EXPECT_EQ(f.what(), std::string("Could not resolve host"));
    const auto options = fake.download_options();
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options[0].two_level_labels, false);
    // Unset, not false: the option has to be gone from the second call, since a client that does
    // not know it could not take any value for it.
    EXPECT_EQ(options[1].two_level_labels, std::nullopt);
  }
  {
    FakeMarketData fake;
    EXPECT_EQ(failure_of([&] { history(fake, params_of("{}")); }).what(), std::string("'ticker'"));
    EXPECT_TRUE(fake.calls().empty());
  }
}

TEST(HistoryRequests, RefuseBadDatesBeforeAnyDownload) {
  // A date can fail by its shape, like 2024-1-5 without its zeros, or by the calendar, like
  // 2024-02-30, which has the right shape. Both are refused with the value quoted, while a value
  // that is not text is named by its type. Errors in fromByTicker name the key as well.
  const struct {
    const char* method;
    const char* params;
    const char* error;
  } cases[] = {
      {"history", R"({"ticker":"AAPL","from":"2024-13-45"})",
       "'from' must be a date YYYY-MM-DD, not '2024-13-45'"},
      {"history", R"({"ticker":"AAPL","to":"2024-02-30"})",
       "'to' must be a date YYYY-MM-DD, not '2024-02-30'"},
      {"history", R"({"ticker":"AAPL","from":"01/02/2024"})",
       "'from' must be a date YYYY-MM-DD, not '01/02/2024'"},
      {"history_bulk", R"({"tickers":["AAPL"],"from":"2024-1-5"})",
       "'from' must be a date YYYY-MM-DD, not '2024-1-5'"},
      {"history_bulk", R"({"tickers":["AAPL"],"to":"tomorrow"})",
       "'to' must be a date YYYY-MM-DD, not 'tomorrow'"},
      {"history_bulk", R"({"tickers":["AAPL","MSFT"],"fromByTicker":{"AAPL":"2021-01-01","MSFT":"2020-00-10"}})",
       "'fromByTicker.MSFT' must be a date YYYY-MM-DD, not '2020-00-10'"},
      // Every first day is a date, beside "from" too, and not only the
      // earliest: a later bad one would bound its symbol to no row at all.
      {"history_bulk", R"({"tickers":["MSFT","AAPL"],"from":"2020-01-01","fromByTicker":{"AAPL":"2025/05/01"}})",
       "'fromByTicker.AAPL' must be a date YYYY-MM-DD, not '2025/05/01'"},
      {"history_bulk", R"({"tickers":["MSFT","AAPL"],"fromByTicker":{"MSFT":"2019-01-02","AAPL":"June 2021"}})",
       "'fromByTicker.AAPL' must be a date YYYY-MM-DD, not 'June 2021'"},
      {"history_bulk", R"({"tickers":["AAPL"],"from":"2020-01-01","fromByTicker":{"AAPL":"2025-02-30"}})",
       "'fromByTicker.AAPL' must be a date YYYY-MM-DD, not '2025-02-30'"},
      {"history_bulk", R"({"tickers":["AAPL"],"fromByTicker":{"AAPL":20250501}})",
       "'fromByTicker.AAPL' must be text, not a number"},
      {"history_bulk", R"({"tickers":["AAPL"],"from":"2020-01-01","fromByTicker":{"AAPL":true}})",
       "'fromByTicker.AAPL' must be text, not a boolean"},
      {"history_bulk", R"({"tickers":["AAPL"],"fromByTicker":{"AAPL":["2021-01-01"]}})",
       "'fromByTicker.AAPL' must be text, not a list"},
      // A key that matches no symbol (keys are the cleaned, upper-cased
      // symbols) holds a date all the same.
      {"history_bulk", R"({"tickers":["AAPL"],"fromByTicker":{"aapl":"2021-01-01","MSFT":"yesterday"}})",
       "'fromByTicker.MSFT' must be a date YYYY-MM-DD, not 'yesterday'"},
      // Params are checked when the list is empty too.
      {"history_bulk", R"({"tickers":[],"from":"2024-1-5"})",
       "'from' must be a date YYYY-MM-DD, not '2024-1-5'"},
      {"history_bulk", R"({"fromByTicker":{"AAPL":"2025/05/01"}})",
       "'fromByTicker.AAPL' must be a date YYYY-MM-DD, not '2025/05/01'"},
  };
  for (const auto& c : cases) {
    FakeMarketData fake;
    const auto call = [&] {
      if (std::string_view(c.method) == "history") {
        history(fake, params_of(c.params));
      } else {
        history_bulk(fake, params_of(c.params));
      }
    };
    const Failure f = failure_of(call);
    EXPECT_EQ(f.kind(), FailureKind::BadParam) << c.params;
    EXPECT_EQ(f.message(), c.error) << c.params;
    EXPECT_TRUE(fake.calls().empty()) << c.params;
  }
  // Leap days are dates.
  FakeMarketData fake;
  // 2024 is divisible by 4 and not by 100, so it has a February 29. An empty table is enough here:
  // history_bulk does not fail on a download without rows.
  fake.script_download("AAPL", PriceTable{});
  EXPECT_NO_THROW(history_bulk(fake, params_of(R"({"tickers":["AAPL"],"from":"2024-02-29"})")));
}

// A two-level (field, symbol) table as the many-symbol download gives it.
PriceTable two_level(std::vector<std::string> dates,
                     std::vector<std::pair<std::string, std::vector<double>>> adj_by_symbol) {
  // Turns each symbol's adjusted closes into two columns, Close first, with every close one above
  // its adjusted close: 189 gives 190. A symbol left out of the list has no columns at all, which
  // is how the tests below script a symbol that was not found.
  PriceTable t{.dates = std::move(dates), .columns = {}};
  for (auto& [symbol, adj] : adj_by_symbol) {
    // The copy has to be taken before adj is moved into the second column. Adding 1 leaves NaN as
    // NaN, so such a day lacks both values.
    std::vector<double> close = adj;
    for (double& v : close) v += 1;
    t.columns.push_back({.label = {"Close", symbol}, .values = std::move(close)});
    t.columns.push_back({.label = {"Adj Close", symbol}, .values = std::move(adj)});
  }
  return t;
}

TEST(HistoryBulk, StartsAtTheEarliestDayAndBoundsEachSymbol) {
  // The same table is scripted for every window, so rows before a symbol's first day are there for
  // the handler to cut. AAPL's first two days have adjusted closes of 0 and -1 and are not usable;
  // FXAIX has NaN on the last day.
  const PriceTable table = two_level({"2019-01-02", "2020-04-30", "2020-05-01", "2020-05-04"},
                                     {{"AAPL", {0, -1, 70, 71}}, {"FXAIX", {90, 91, 92, kNaN}}});
  struct Case {
    const char* params;
    const char* download;    // the recorded call
    const char* aapl_dates;  // dates of AAPL's rows
    const char* fxaix_dates;
    int aapl_skipped;
  };
  // In the first case the earlier of the two first days, 2019-01-02, is the download's start.
  // AAPL's bad days lie before its own 2020-05-01 and are cut before counting, so 0 are skipped.
  // In the second the lower-case keys match no symbol: there is no start and no bound, and the
  // same two bad days count as 2 skipped.
  const Case cases[] = {
      {.params =
           R"({"tickers":["aapl","FXAIX"],"fromByTicker":{"AAPL":"2020-05-01","FXAIX":"2019-01-02"}})",
       .download = "download AAPL,FXAIX start=2019-01-02 end=-",
       .aapl_dates = "2020-05-01 2020-05-04",  // the bad days before it are not skipped
       .fxaix_dates = "2019-01-02 2020-04-30 2020-05-01",
       .aapl_skipped = 0},
      {.params =
           R"({"tickers":["AAPL","FXAIX"],"fromByTicker":{"aapl":"2020-05-01","fxaix":"2019-01-02"}})",
       .download = "download AAPL,FXAIX start=- end=-",
       .aapl_dates = "2020-05-01 2020-05-04",
       .fxaix_dates = "2019-01-02 2020-04-30 2020-05-01",
       .aapl_skipped = 2},
      {.params = R"({"tickers":["AAPL","FXAIX"],"from":"2020-01-01","to":"2021-01-01",)"
                 R"("fromByTicker":{"AAPL":"2020-05-04","FXAIX":""}})",
       .download = "download AAPL,FXAIX start=2020-01-01 end=2021-01-01",
       .aapl_dates = "2020-05-04",
       .fxaix_dates = "2019-01-02 2020-04-30 2020-05-01",
       .aapl_skipped = 0},
      {.params =
           R"({"tickers":["AAPL","FXAIX"],"from":"","fromByTicker":{"AAPL":null,"FXAIX":"2020-05-01"}})",
       .download = "download AAPL,FXAIX start=2020-05-01 end=-",
       .aapl_dates = "2020-05-01 2020-05-04",
       .fxaix_dates = "2020-05-01",
       .aapl_skipped = 2},
  };
  // The third case shows that "from" bounds the download and not the rows: FXAIX has no first day
  // of its own and keeps its row of 2019-01-02. In the fourth the start comes from FXAIX alone,
  // yet AAPL's rows are not bounded by it and its 2 bad days are counted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    FakeMarketData fake;
    fake.script_download("AAPL,FXAIX", table);
    const json::Value result = history_bulk(fake, params_of(c.params));
    EXPECT_EQ(fake.calls(), std::vector<std::string>{c.download});
    const json::Value& results = *result.find("results");
    auto dates = [&](const char* symbol) {
      std::string out;
      for (const json::Value& row : results.find(symbol)->find("rows")->as_records().to_array()) {
        out += (out.empty() ? "" : " ") + row.find("date")->as_string();
      }
      return out;
    };
    EXPECT_EQ(dates("AAPL"), c.aapl_dates);
    EXPECT_EQ(dates("FXAIX"), c.fxaix_dates);
    EXPECT_EQ(results.find("AAPL")->find("skipped")->as_int(), c.aapl_skipped);
  }
}

TEST(HistoryBulk, NullOrEmptyFirstDaysAreNone) {
  // As "from": null and "" are, beside "from" and without it.
  for (const char* params :
       {R"({"tickers":["AAPL"],"fromByTicker":{"AAPL":null}})",
        R"({"tickers":["AAPL"],"fromByTicker":{"AAPL":""}})",
        R"({"tickers":["AAPL"],"from":"2024-01-01","fromByTicker":{"AAPL":null,"MSFT":""}})"}) {
    SCOPED_TRACE(params);
    FakeMarketData fake;
    // The row of 2024-01-02 has to be in all three answers, since a symbol without a first day of
    // its own is not bounded. The third request also names MSFT, which is not in its list.
    fake.script_download("AAPL", two_level({"2024-01-02"}, {{"AAPL", {189}}}));
    const json::Value result = history_bulk(fake, params_of(params));
    EXPECT_EQ(fake.count("download"), 1u);
    EXPECT_EQ(result.find("results")->find("AAPL")->find("rows")->as_records().size(), 1u);
  }
}

TEST(HistoryBulk, AWindowWithoutADayIsAnsweredWithoutADownload) {
  for (const char* params :
       {R"({"tickers":["AAPL","msft"],"from":"2024-05-01","to":"2024-05-01"})",
        R"({"tickers":["AAPL","msft"],"from":"2024-05-02","to":"2024-05-01"})",
        // The earliest first day stands for "from".
        R"({"tickers":["AAPL","msft"],"to":"2024-05-01","fromByTicker":{"AAPL":"2024-06-01","MSFT":"2024-05-01"}})"}) {
    SCOPED_TRACE(params);
    FakeMarketData fake;
    // "to" is exclusive, so a start equal to it leaves no day. In the third request the earliest
    // first day, 2024-05-01, is that start. Each symbol still gets its full entry, with the source
    // a download would have given.
    EXPECT_EQ(text_of(history_bulk(fake, params_of(params))),
              R"({"tickers": ["AAPL", "MSFT"], "results": {)"
              R"("AAPL": {"ticker": "AAPL", "rows": [], "skipped": 0, "splits": [], )"
              R"("source": "download_bulk", "hasAdjustedClose": false}, )"
              R"("MSFT": {"ticker": "MSFT", "rows": [], "skipped": 0, "splits": [], )"
              R"("source": "download_bulk", "hasAdjustedClose": false}}})");
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_EQ(fake.fake_clock().sleeps(), std::vector<double>{});
  }
}

TEST(BulkRequests, RefuseSymbolsThatAreNeitherTextNorNumbers) {
  // Both methods answer one table for all symbols, so such an entry fails
  // the request, before any call; it is counted from 0 in the list as given.
  const struct {
    // The place is counted before blanks are dropped: in ["", true] the bad entry is 1, not 0.
    // 1e999 is too large for a double and is refused, though numbers are otherwise taken as
    // symbols.
    const char* tickers;
    const char* error;
  } cases[] = {
      {R"(["AAPL", null])", "'tickers'[1] must be text, not null"},
      {R"(["", true])", "'tickers'[1] must be text, not a boolean"},
      {R"([{}, "AAPL"])", "'tickers'[0] must be text, not an object"},
      {R"([{"S": "AAPL"}])", "'tickers'[0] must be text, not an object"},
      {R"(["AAPL", "MSFT", []])", "'tickers'[2] must be text, not a list"},
      {R"(["AAPL", 1e999])", "'tickers'[1] must be text, not a number out of range"},
  };
  for (const auto& c : cases) {
    for (const bool bulk_history : {true, false}) {
      const std::string params = std::string(R"({"tickers":)") + c.tickers + "}";
      SCOPED_TRACE(params + (bulk_history ? " history_bulk" : " splits_bulk"));
      FakeMarketData fake;
      const Failure f = failure_of([&] {
        if (bulk_history) {
          history_bulk(fake, params_of(params.c_str()));
        } else {
          splits_bulk(fake, params_of(params.c_str()));
        }
      });
      EXPECT_EQ(f.kind(), FailureKind::BadParam);
      EXPECT_EQ(f.message(), c.error);
      EXPECT_TRUE(fake.calls().empty());
    }
  }
  // A number is a symbol (7203 is Toyota in Tokyo, with its suffix or not):
  // its JSON text is used.
  FakeMarketData fake;
  // The table has columns for 7203 alone. The script's key shows how the symbols are joined for
  // the call: cleaned, in the order of the list, with a comma.
  fake.script_download("7203,AAPL", two_level({"2024-01-04"}, {{"7203", {2700}}}));
  const json::Value result = history_bulk(fake, params_of(R"({"tickers":[7203, "aapl"]})"));
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"download 7203,AAPL start=- end=-"});
  EXPECT_EQ(text_of(*result.find("tickers")), R"(["7203", "AAPL"])");
  EXPECT_EQ(result.find("results")->find("7203")->find("rows")->as_records().size(), 1u);
  FakeMarketData splits;
  EXPECT_EQ(text_of(*splits_bulk(splits, params_of(R"({"tickers":[7203]})")).find("tickers")),
            R"(["7203"])");
  // splits_bulk opens and looks up the symbol by itself; unlike history, it makes no expect or
  // forget call.
  EXPECT_EQ(splits.calls(), (std::vector<std::string>{"open 7203", "splits 7203"}));
}

TEST(HistoryBulk, ServesTheOthersWhenOneSymbolIsMissing) {
  FakeMarketData fake;
  // The table has no columns for NOSUCH. That gives it an entry without rows instead of failing
  // the request, and AAPL keeps its row.
  fake.script_download("AAPL,NOSUCH", two_level({"2024-01-02"}, {{"AAPL", {189}}}));
  const json::Value result = history_bulk(fake, params_of(R"({"tickers":["AAPL","nosuch"]})"));
  EXPECT_EQ(
      text_of(result),
      R"({"tickers": ["AAPL", "NOSUCH"], "results": {)"
      R"("AAPL": {"ticker": "AAPL", "rows": [{"date": "2024-01-02", "close": 190.0, "adjClose": 189.0}], )"
      R"("skipped": 0, "splits": [], "source": "download_bulk", "hasAdjustedClose": true}, )"
      R"("NOSUCH": {"ticker": "NOSUCH", "rows": [], "skipped": 0, "splits": [], )"
      R"("source": "download_bulk", "hasAdjustedClose": false}}})");
  // Several symbols in parallel with (field, symbol) labels; no repair.
  const auto options = fake.download_options();
  ASSERT_EQ(options.size(), 1u);
  // These settings differ from the single-symbol request above, which turns the parallel fetch
  // off, asks for one-level labels and has repair on by default.
  EXPECT_TRUE(options[0].parallel_fetch);
  EXPECT_EQ(options[0].two_level_labels, true);
  EXPECT_FALSE(options[0].repair);
  EXPECT_FALSE(options[0].auto_adjust);
  EXPECT_FALSE(options[0].keep_empty_rows);
}

TEST(HistoryBulk, EmptyListMakesNoClientCall) {
  for (const char* params :
       {"{}", R"({"tickers":[]})", R"({"tickers":null})", R"({"tickers":["", " "]})"}) {
    FakeMarketData fake;
    EXPECT_EQ(text_of(history_bulk(fake, params_of(params))), R"({"tickers": [], "results": {}})")
        << params;
    EXPECT_TRUE(fake.calls().empty()) << params;
  }
}

TEST(HistoryBulk, OneDownloadFailureFailsTheRequest) {
  FakeMarketData fake;
  fake.script_download("AAPL,MSFT", Failure(FailureKind::RateLimit, "Too Many Requests"));
  Failure f = failure_of([&] { history_bulk(fake, params_of(R"({"tickers":["AAPL","MSFT"]})")); });
  // One download serves all symbols, so its failure leaves nothing to answer with and comes out
  // with its kind unchanged. A throttled call is not repeated and nothing is waited for.
  EXPECT_EQ(f.kind(), FailureKind::RateLimit);
  EXPECT_EQ(fake.count("download"), 1u);
  EXPECT_EQ(fake.fake_clock().sleeps(), std::vector<double>{});
}

}  // namespace
}  // namespace mds::prices
