// The "profile_bulk" method: the worker pool, request order, parameter
// conversion and the back-off schedule, observed through the scripted fake
// (its hook sees the workers, its clock records the waits).
#include "profiles/profile_bulk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "fake_market_data.h"
#include "json/parser.h"
#include "json/writer.h"

namespace mds::profiles {
namespace {

using namespace std::chrono_literals;
using testing::FakeMarketData;

// Bounds a wait that only a broken pool would make endless.
constexpr auto kDeadlockGuard = 10s;

// Retries depend on the RateLimit kind. The text must match the literal in the test of
// max_retries, which expects it unchanged as the entry's error.
const Failure kThrottled(FailureKind::RateLimit, "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)");

// Bad JSON in a test's own text is reported through a non-fatal EXPECT, after which a null value
// is returned so that the empty optional is never read.
json::Value parsed(const std::string& text) {
  std::optional<json::Value> v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// The tickers are set on the parsed object and not pasted into the text, so extra needs no
// trailing comma and symbols need no escaping.
json::Value bulk_params(const json::Array& tickers, const char* extra = "") {
  json::Value params = parsed(std::string("{") + extra + "}");
  json::set(params.as_object(), "tickers", tickers);
  return params;
}

// The symbols are all different on purpose: repeats are profiled only once, so a list with repeats
// would keep fewer workers busy than its length suggests.
json::Array symbols(int n) {
  json::Array out;
  for (int i = 0; i < n; ++i) out.emplace_back(std::string("S").append(std::to_string(i)));
  return out;
}

// Gives the message of the Failure thrown by profile_bulk, or a marker text that matches none of
// the expected messages, so a call that wrongly succeeds shows up as a mismatch.
std::string error_of(FakeMarketData& fake, const json::Value& params) {
  try {
    profile_bulk(fake, params);
  } catch (const Failure& f) {
    return f.what();
  }
  return "<no failure>";
}

// The largest number of symbols in progress at once (a symbol is in
// progress from its "open" to its "breakdown", the last call of a profile).
// The first `expected` workers are held until all of them have arrived, and
// a moment longer, so that a pool larger than expected shows.
std::size_t peak_workers(const json::Value& params, std::size_t expected) {
  FakeMarketData fake;
  std::mutex mu;
  std::condition_variable arrived;
  std::size_t active = 0, peak = 0;  // guarded by mu
  bool released = false;             // guarded by mu
  // The hook runs on the pool's worker threads, so blocking in it holds that worker and the
  // counters need the lock. It has to be a unique_lock, because wait_for must release the mutex
  // for other workers to get in and be counted.
  fake.set_hook([&](const std::string& call) {
    std::unique_lock<std::mutex> lock(mu);
    if (call.starts_with("breakdown ")) {
      --active;
      return;
    }
    if (!call.starts_with("open ")) return;
    // Counts this worker before taking the maximum, so the peak includes it, and then wakes the
    // held workers to check their conditions again.
    peak = std::max(peak, ++active);
    arrived.notify_all();
    if (released) return;
    // If fewer workers than expected ever arrive, this gives up after the guard time. The peak
    // then stays too low and the test fails instead of hanging.
    arrived.wait_for(lock, kDeadlockGuard, [&] { return active >= expected; });
    // All expected workers are in by now. For 100 ms more they stay held, so a surplus worker
    // would have to overlap with them and raise the peak above the expected number.
    arrived.wait_for(lock, 100ms, [&] { return active > expected; });
    // From here on, workers are counted but no longer held, so the remaining symbols run through
    // without delay.
    released = true;
  });
  const json::Value entries = profile_bulk(fake, params);
  EXPECT_EQ(entries.as_array().size(), params.find("tickers")->as_array().size());
  return peak;
}

// There are 30 symbols, more than the cap of 20, so the pool and not the list sets the peak. 50 is
// cut to 20, 2.9 is truncated to 2, and the text " +4 " is read despite its spaces and sign.
// Without a value a single worker runs, where quote_bulk would use 8.
TEST(ProfileBulk, RunsAsManyWorkersAsAskedUpToTwenty) {
  const struct {
    const char* params;
    std::size_t workers;
  } cases[] = {
      {R"("concurrency":50)", 20},
      {R"("concurrency":20)", 20},
      {R"("concurrency":"3")", 3},
      {R"("concurrency":2.9)", 2},
      {R"("concurrency":" +4 ")", 4},
      {"", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(peak_workers(bulk_params(symbols(30), c.params), c.workers), c.workers) << c.params;
}

TEST(ProfileBulk, KeepsRequestOrderWhenLaterSymbolsFinishFirst) {
  FakeMarketData fake;
  fake.script_info("S0", parsed(R"({"longName":"Zero"})").as_object());
  // S2 fails at its "info" call and never gets to "breakdown", which is why the hook watches for a
  // different last call for it than for S1.
  fake.script_info("S2", Failure(FailureKind::NotFound, "Quote not found for symbol: S2"));
  std::mutex mu;
  std::condition_variable progressed;
  std::size_t finished = 0;  // guarded by mu: later symbols at their last call
  fake.set_hook([&](const std::string& call) {
    std::unique_lock<std::mutex> lock(mu);
    if (call == "breakdown S1" || call == "info S2") {
      ++finished;
      progressed.notify_all();
    }
    // Holds S0 at its very first call until both later symbols are through. This needs more than
    // one worker: a single one would sit here until the guard time ran out.
    if (call == "open S0") progressed.wait_for(lock, kDeadlockGuard, [&] { return finished == 2; });
  });
  const json::Value entries = profile_bulk(fake, bulk_params(symbols(3), R"("concurrency":3)"));
  // The expected list is parsed and written again, so its line breaks and spacing do not matter,
  // while the order of entries and members still does.
  EXPECT_EQ(json::to_string(entries),
            json::to_string(parsed(R"([
      {"ticker":"S0","ok":true,"result":{"ticker":"S0","name":"Zero","category":null,"quoteType":null,
        "sector":null,"expenseRatio":null,"assetClass":null,"region":null,"size":null,"style":null}},
      {"ticker":"S1","ok":true,"result":{"ticker":"S1","name":null,"category":null,"quoteType":null,
        "sector":null,"expenseRatio":null,"assetClass":null,"region":null,"size":null,"style":null}},
      {"ticker":"S2","ok":false,"error":"Quote not found for symbol: S2"}])")));
  const std::vector<std::string> calls = fake.calls();
  // A call that was never made gets the position after the last one, so a missing "breakdown S1"
  // cannot pass the check below.
  const auto position = [&](const char* call) { return std::ranges::find(calls, call) - calls.begin(); };
  // Proves that the hold worked and S1 really finished ahead of S0. Without it, the order of the
  // entries could be right merely because the symbols ended in request order.
  EXPECT_LT(position("breakdown S1"), position("info S0"));
}

TEST(ProfileBulk, EmptyListGivesEmptyResult) {
  FakeMarketData fake;
  EXPECT_EQ(profile_bulk(fake, bulk_params({}, R"("concurrency":5)")), json::Value(json::Array{}));
  EXPECT_TRUE(fake.calls().empty());
}

// Numbers are truncated before the range check, so 0.9 is refused as 0. Text must hold a whole
// number: "2.5" is refused although the number 2.9 is accepted elsewhere. A missing "tickers"
// gives just the quoted name, while a null one gets a full sentence.
TEST(ProfileBulk, RefusesUnusableParams) {
  const struct {
    const char* params;
    const char* error;
  } cases[] = {
      {R"({"tickers":["A"],"concurrency":0})", "'concurrency' must be at least 1, not 0"},
      {R"({"tickers":["A"],"concurrency":0.9})", "'concurrency' must be at least 1, not 0"},
      {R"({"tickers":["A"],"concurrency":"-2"})", "'concurrency' must be at least 1, not -2"},
      {R"({"tickers":["A"],"concurrency":null})", "'concurrency' must be a whole number, not null"},
      {R"({"tickers":["A"],"concurrency":"2.5"})", R"('concurrency' must be a whole number, not "2.5")"},
      {R"({"tickers":["A"],"concurrency":"two"})", R"('concurrency' must be a whole number, not "two")"},
      {R"({"tickers":["A"],"concurrency":""})", R"('concurrency' must be a whole number, not "")"},
      {R"({"tickers":["A"],"concurrency":true})", "'concurrency' must be a whole number, not a boolean"},
      {R"({"tickers":["A"],"concurrency":[2]})", "'concurrency' must be a whole number, not a list"},
      {R"({"tickers":["A"],"concurrency":1e999})", "'concurrency' must be a whole number, not a number out of range"},
      {R"({"tickers":["A"],"max_retries":null})", "'max_retries' must be a whole number, not null"},
      {R"({"tickers":["A"],"max_retries":{}})", "'max_retries' must be a whole number, not an object"},
      {R"({"concurrency":2})", "'tickers'"},
      {R"({"tickers":"AAPL"})", R"('tickers' must be a list, not "AAPL")"},
      {R"({"tickers":null})", "'tickers' must be a list, not null"},
  };
  for (const auto& c : cases) {
    FakeMarketData fake;
    EXPECT_EQ(error_of(fake, parsed(c.params)), c.error) << c.params;
    // Params are checked before any symbol is opened, so a refused request leaves no calls behind.
    EXPECT_TRUE(fake.calls().empty()) << c.params;
  }
}

// Attempts are one plus the truncated value, with negatives counting as 0: 0.99 gives 1 attempt,
// 1.9 gives 2 and the text "2" gives 3. The huge -1e300 must act as no retries and not overflow
// the conversion. The default of four retries gives 5.
TEST(ProfileBulk, MaxRetriesCountsAttemptsAfterTheFirst) {
  const struct {
    const char* params;
    std::size_t attempts;
  } cases[] = {
      {R"("max_retries":0)", 1},   {R"("max_retries":-3)", 1},  {R"("max_retries":0.99)", 1},
      {R"("max_retries":1.9)", 2}, {R"("max_retries":"2")", 3}, {R"("max_retries":-1e300)", 1},
      {"", 5},
  };
  for (const auto& c : cases) {
    FakeMarketData fake;
    fake.script_info("S0", kThrottled);
    const json::Value entries = profile_bulk(fake, bulk_params(symbols(1), c.params));
    EXPECT_EQ(json::to_string(entries),
              R"j([{"ticker": "S0", "ok": false, "error": "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)"}])j")
        << c.params;
    EXPECT_EQ(fake.count("info S0"), c.attempts) << c.params;
    // There is no wait after the last attempt, since nothing follows it. Each case has at least
    // one attempt, so the unsigned subtraction cannot wrap.
    EXPECT_EQ(fake.fake_clock().sleeps().size(), c.attempts - 1) << c.params;
  }
}

// Each sleep is the delay plus the jitter share of it: with 0.5, the delays 1 and 2 become 1.5 and
// 3. The first case has six retries so that the cap shows: the delay after 8 is 16, and the next
// stays at 16 instead of reaching 32.
TEST(ProfileBulk, BacksOffDoublingUpToSixteenSecondsPlusJitter) {
  const struct {
    double jitter;  // share of the delay that the random draw adds
    const char* params;
    std::vector<double> sleeps;
  } cases[] = {
      {0.0, R"("max_retries":6)", {1, 2, 4, 8, 16, 16}},
      {1.0, "", {2, 4, 8, 16}},
      {0.5, R"("max_retries":2)", {1.5, 3}},
  };
  for (const auto& c : cases) {
    FakeMarketData fake;
    fake.fake_clock().set_jitter_fraction(c.jitter);
    fake.script_info("S0", kThrottled);
    profile_bulk(fake, bulk_params(symbols(1), c.params));
    // The expected values are exact in binary and the jitter is fixed, so the lists can be
    // compared without a tolerance.
    EXPECT_EQ(fake.fake_clock().sleeps(), c.sleeps) << c.params;
  }
}

TEST(ProfileBulk, ThrottledTwiceThenServedSucceedsAfterTwoWaits) {
  FakeMarketData fake;
  fake.script_info("S0", kThrottled);
  // Throttling that Yahoo said in its own words: the client gives it its kind.
  fake.script_info("S0", Failure(FailureKind::RateLimit, "Too Many Requests"));
  fake.script_info("S0", parsed(R"({"quoteType":"EQUITY","country":"United States"})").as_object());
  const json::Value entries = profile_bulk(fake, bulk_params(symbols(1)));
  const json::Value& entry = entries.as_array().at(0);
  EXPECT_EQ(*entry.find("ok"), json::Value(true));
  // The region is derived from the scripted country, "United States" becoming "U.S.", so this
  // shows that the entry was built from the third answer.
  EXPECT_EQ(*entry.find("result")->find("region"), json::Value("U.S."));
  EXPECT_EQ(fake.count("info S0"), 3u);
  const std::vector<double> sleeps = fake.fake_clock().sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  // The jitter is left at the fake's setting here, so only the limits are checked: a delay of 1 s
  // plus at most as much again lies between 1 and 2 s, and the second between 2 and 4 s.
  EXPECT_GE(sleeps[0], 1.0);
  EXPECT_LE(sleeps[0], 2.0);
  EXPECT_GE(sleeps[1], 2.0);
  EXPECT_LE(sleeps[1], 4.0);
}

// Several messages contain "429" or "Too Many Requests" without being of the RateLimit kind. Each
// must be final after one attempt, so a retry rule that searched the text would fail here.
TEST(ProfileBulk, OtherFailuresAreNotRetried) {
  const Failure failures[] = {
      Failure(FailureKind::NotFound, "Quote not found for symbol: NOPE"),
      Failure(FailureKind::NotFound, "No fundamentals data found for any of the summaryTypes=quoteType"),
      Failure(FailureKind::Network, "Could not resolve host: query2.finance.yahoo.com"),
      Failure(FailureKind::Unauthorized, "Invalid Crumb"),
      // A Tokyo code holding "429": the kind says not found, whatever the text says.
      Failure(FailureKind::NotFound, "Quote not found for symbol: 4290.T"),
      Failure(FailureKind::Unauthorized, "Invalid Crumb for 4291.T"),
      Failure(FailureKind::BadParam, "'ticker' must be text, not 4292"),
      // Yahoo's 500 for a symbol holding "429": the client's text is not read for throttling.
      Failure(FailureKind::HttpError, "HTTP 500 from Yahoo Finance for quoteSummary of 4290.T: oops"),
      // The client's breaker sent nothing, and sends nothing until the time it gives.
      Failure(FailureKind::BreakerOpen, "Too Many Requests: Yahoo Finance throttled the last requests "
                                        "one after another; nothing is sent to Yahoo until 06:05:50 "
                                        "UTC (in 60 s)"),
  };
  for (const Failure& failure : failures) {
    FakeMarketData fake;
    fake.script_info("NOPE", failure);
    const json::Value entries = profile_bulk(fake, bulk_params({"NOPE"}));
    // The failure's text goes into the entry unchanged, with no prefix added, so it still reads as
    // the client wrote it.
    EXPECT_EQ(*entries.as_array().at(0).find("error"), json::Value(failure.what()));
    EXPECT_EQ(fake.count("info NOPE"), 1u) << failure.what();
    EXPECT_TRUE(fake.fake_clock().sleeps().empty()) << failure.what();
  }
}

TEST(ProfileBulk, ARepeatedSymbolIsProfiledOnceAndEveryRepeatGetsItsEntry) {
  FakeMarketData fake;
  fake.script_info("NOPE", Failure(FailureKind::NotFound, "Quote not found for symbol: NOPE"));
  json::Array tickers;
  const char* symbols[] = {"AAPL", "NOPE", "QQQ", "VFINX"};
  // Index i holds symbol i % 4, each 1250 times, which lets the loop below compare every entry
  // with one of the first four.
  for (int i = 0; i < 5000; ++i) tickers.emplace_back(symbols[i % 4]);
  const json::Array entries = profile_bulk(fake, bulk_params(tickers, R"("concurrency":20)")).as_array();
  // With 20 workers and only four distinct symbols, repeats would overlap if they were handed out
  // separately. One "open" each shows that they are merged before the work is shared out.
  for (const char* s : symbols) EXPECT_EQ(fake.count(std::string("open ") + s), 1u) << s;
  ASSERT_EQ(entries.size(), 5000u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(json::to_string(entries[i]), json::to_string(entries[i % 4])) << i;
  }
  // Index 1 is NOPE, so its failed entry was copied to the repeats just like the successful ones.
  EXPECT_EQ(*entries[1].find("ok"), json::Value(false));
}

TEST(ProfileBulk, TickersAreUsedUnchanged) {
  FakeMarketData fake;
  const json::Value entries = profile_bulk(fake, bulk_params({" aapl ", 5, "AAPL"}, R"("concurrency":2)"));
  // The two spaces are intended: one ends the call's name and the other belongs to the symbol,
  // which is neither trimmed nor upper-cased and so stays distinct from "AAPL".
  EXPECT_EQ(fake.count("open  aapl "), 1u);
  EXPECT_EQ(*entries.as_array().at(0).find("ticker"), json::Value(" aapl "));
  // A ticker that is not text fails its own entry only.
  EXPECT_EQ(json::to_string(entries.as_array().at(1)),
            R"({"ticker": 5, "ok": false, "error": "'ticker' must be text, not a number"})");
  // AAPL comes after the number in the list, so its success shows that the bad ticker did not stop
  // the rest.
  EXPECT_EQ(*entries.as_array().at(2).find("ok"), json::Value(true));
}

}  // namespace
}  // namespace mds::profiles
