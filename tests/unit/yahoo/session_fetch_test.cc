// The session's single fetch of cookie and crumb, against the local replay
// server with the session's clock in the test's hands: one fetch serves every
// caller, a refused crumb is replaced once and not again within a minute, and
// a failed fetch is handed out for a minute instead of being asked again.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "failure_of.h"
#include "fake_market_data.h"
#include "replay_process.h"
#include "yahoo/session.h"

namespace mds::yahoo {
namespace {

using testing::failure_of;
using testing::FakeClock;
using testing::ReplayProcess;
using testing::Transport;

constexpr const char* kBreakerText = "Too Many Requests: nothing is sent to Yahoo until 12:00:00 UTC";

// Stands in for the client's pacer: while `open`, it refuses the crumb
// request as an open breaker does, before anything is sent.
class CrumbBreaker final : public net::SendGate {
 public:
  std::optional<marketdata::Seconds> hold(const net::HttpRequest& request) override {
    if (open && request.url.find("/getcrumb") != std::string::npos) {
      ++refused;
      throw Failure(FailureKind::BreakerOpen, kBreakerText);
    }
    return std::nullopt;
  }
  std::atomic<bool> open{false};
  std::atomic<int> refused{0};
};

// A session on its own HTTP client and fake clock, whose addresses all lead
// to the replay server as the client builds them for a base URL.
struct Session {
  explicit Session(ReplayProcess& replay)
      : urls{.cookie = replay.base_url() + "/",
             .consent_start = replay.base_url() + "/quote/AAPL",
             .crumb = replay.base_url() + "/v1/test/getcrumb",
             .origin = replay.base_url()} {}

  SessionUrls urls;
  FakeClock clock{1'765'000'000};
  std::shared_ptr<CrumbBreaker> breaker = std::make_shared<CrumbBreaker>();
  net::HttpClient http{net::HttpConfig{.user_agent = "Mozilla/5.0 (test)", .gate = breaker}};
  YahooSession session{http, urls, clock};
};

// The counters of diagnostics() that these tests follow.
struct Counters {
  std::int64_t cookie_requests = 0, crumb_requests = 0, failed_fetches = 0;
  std::int64_t failures_handed_out = 0, refreshes_declined = 0;
  bool operator==(const Counters&) const = default;
};

void PrintTo(const Counters& c, std::ostream* out) {
  *out << "{cookieRequests " << c.cookie_requests << ", crumbRequests " << c.crumb_requests
       << ", failedFetches " << c.failed_fetches << ", failuresHandedOut " << c.failures_handed_out
       << ", refreshesDeclined " << c.refreshes_declined << "}";
}

Counters counters(YahooSession& session) {
  const json::Value d = session.diagnostics();
  const auto count = [&](const char* name) { return d.find(name)->as_int(); };
  return {.cookie_requests = count("cookieRequests"),
          .crumb_requests = count("crumbRequests"),
          .failed_fetches = count("failedFetches"),
          .failures_handed_out = count("failuresHandedOut"),
          .refreshes_declined = count("refreshesDeclined")};
}

void expect_same(const Crumb& got, const Crumb& expected, const std::string& what) {
  EXPECT_EQ(got.text, expected.text) << what;
  EXPECT_EQ(got.generation, expected.generation) << what;
}

class YahooSessionFetch : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { testing::stop_shared_replays(); }
  void SetUp() override { replay().control("reset"); }

  static ReplayProcess& replay() { return testing::shared_replay(Transport::kPlain); }
  // Sets the crumb getcrumb hands out from now on; the request log is kept.
  static void serve_crumb(const std::string& crumb) {
    replay().control("scenario", R"({"crumb":")" + crumb + R"("})");
  }
};

TEST_F(YahooSessionFetch, CurrentFetchesOnceAndThenAnswersFromMemory) {
  serve_crumb("first0Crumb");
  Session s(replay());
  const Crumb first = s.session.current();
  EXPECT_EQ(first.text, "first0Crumb");
  // The crumb does not age: hours later it is still the one in use.
  for (const double later : {0.0, 61.0, 86400.0}) {
    s.clock.sleep_for(marketdata::Seconds(later));
    expect_same(s.session.current(), first, "after " + std::to_string(later) + " s");
  }
  EXPECT_EQ(replay().count("fc"), 1u);
  EXPECT_EQ(replay().count("getcrumb"), 1u);
  EXPECT_EQ(counters(s.session), (Counters{.cookie_requests = 1, .crumb_requests = 1}));
}

TEST_F(YahooSessionFetch, ConcurrentCallersShareOneFetch) {
  constexpr int kCallers = 8;
  const struct {
    const char* name;
    bool refresh;         // callers refresh the crumb fetched first, instead of asking for one
    const char* rules;    // the getcrumb answer, held long enough for the callers to meet
    const char* failure;  // nullptr: the crumb "shared0Crumb"
  } cases[] = {
      {"current", false, R"({"endpoint":"getcrumb","delay":0.2})", nullptr},
      {"refresh", true, R"({"endpoint":"getcrumb","delay":0.2})", nullptr},
      {"current, failed", false, R"({"endpoint":"getcrumb","delay":0.2,"status":500,"body":"oops"})",
       "HTTP 500 from Yahoo Finance for crumb: oops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replay().control("reset");
    Session s(replay());
    std::uint64_t stale = 0;
    if (c.refresh) {
      serve_crumb("stale0Crumb");
      stale = s.session.current().generation;
    }
    replay().control("scenario", std::string(R"({"crumb":"shared0Crumb","rules":[)") + c.rules + "]}");
    const std::size_t fc_before = replay().count("fc");

    std::vector<std::optional<Crumb>> crumbs(kCallers);
    std::vector<std::optional<Failure>> failures(kCallers);
    {
      std::latch start(kCallers);
      std::vector<std::jthread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
          start.arrive_and_wait();
          try {
            crumbs[i] = c.refresh ? s.session.refresh(stale) : s.session.current();
          } catch (const Failure& f) {
            failures[i] = f;
          }
        });
      }
    }

    EXPECT_EQ(replay().count("getcrumb"), c.refresh ? 2u : 1u);
    // A refresh starts afresh, cookie included; a first fetch needs one too.
    EXPECT_EQ(replay().count("fc") - fc_before, 1u);
    for (int i = 0; i < kCallers; ++i) {
      if (c.failure) {
        ASSERT_TRUE(failures[i]) << "caller " << i;
        EXPECT_EQ(failures[i]->kind(), FailureKind::HttpError) << "caller " << i;
        EXPECT_EQ(failures[i]->message(), c.failure) << "caller " << i;
      } else {
        ASSERT_TRUE(crumbs[i]) << "caller " << i << ": " << (failures[i] ? failures[i]->message() : "");
        EXPECT_EQ(crumbs[i]->text, "shared0Crumb") << "caller " << i;
        EXPECT_EQ(crumbs[i]->generation, crumbs[0]->generation) << "caller " << i;
        EXPECT_NE(crumbs[i]->generation, stale) << "caller " << i;
      }
    }
    // Whether a caller waited for the failed fetch or came just after it, it
    // was handed that failure: all but the one that fetched.
    EXPECT_EQ(counters(s.session), (Counters{.cookie_requests = c.refresh ? 2 : 1,
                                             .crumb_requests = c.refresh ? 2 : 1,
                                             .failed_fetches = c.failure ? 1 : 0,
                                             .failures_handed_out = c.failure ? kCallers - 1 : 0}));
  }
}

TEST_F(YahooSessionFetch, RefreshReplacesAStaleCrumbOnceAndNotAgainWithinAMinute) {
  serve_crumb("first0Crumb");
  Session s(replay());
  const Crumb first = s.session.current();

  // The first crumb is no replacement: refusing it fetches anew at once,
  // cookie included.
  serve_crumb("second0Crumb");
  const std::optional<Crumb> second = s.session.refresh(first.generation);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "second0Crumb");
  EXPECT_NE(second->generation, first.generation);
  EXPECT_EQ(replay().count("fc"), 2u);
  EXPECT_EQ(replay().count("getcrumb"), 2u);

  // Another caller that held the first crumb gets the second without a fetch.
  serve_crumb("third0Crumb");
  const std::optional<Crumb> again = s.session.refresh(first.generation);
  ASSERT_TRUE(again);
  expect_same(*again, *second, "refresh of the first crumb again");
  expect_same(s.session.current(), *second, "current after the refresh");

  // The replacement refused within a minute of its fetch: declined, and the
  // replacement stays in use.
  for (const double later : {0.0, 59.0}) {
    s.clock.sleep_for(marketdata::Seconds(later));
    EXPECT_FALSE(s.session.refresh(second->generation)) << "after " << later << " s";
  }
  expect_same(s.session.current(), *second, "current after the declined refreshes");
  EXPECT_EQ(replay().count("getcrumb"), 2u);

  // Past the minute it is replaced again.
  s.clock.sleep_for(marketdata::Seconds(2));
  const std::optional<Crumb> third = s.session.refresh(second->generation);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->text, "third0Crumb");
  EXPECT_NE(third->generation, second->generation);
  EXPECT_EQ(replay().count("fc"), 3u);
  EXPECT_EQ(replay().count("getcrumb"), 3u);
  EXPECT_EQ(counters(s.session),
            (Counters{.cookie_requests = 3, .crumb_requests = 3, .refreshes_declined = 2}));
}

TEST_F(YahooSessionFetch, AWalkAnsweredOnlyWithServerErrorsIsAnOutage) {
  const struct {
    const char* name;
    const char* scenario;
    FailureKind kind;
    const char* message;
  } cases[] = {
      {"every answer an outage page", R"({"rules":[{"kind":"outage"}]})", FailureKind::HttpError,
       "Yahoo Finance outage (HTTP 503) while getting a session"},
      {"every answer a 500", R"({"rules":[{"status":500,"body":"oops"}]})", FailureKind::HttpError,
       "Yahoo Finance outage (HTTP 500) while getting a session"},
      {"a 502 from the cookie host, then 503s", R"({"rules":[{"endpoint":"fc","kind":"upstream_error"},)"
                                                 R"({"kind":"outage"}]})",
       FailureKind::HttpError, "Yahoo Finance outage (HTTP 503) while getting a session"},
      // The cookie host answered: the consent pages were the only way to a cookie.
      {"the consent pages down after the cookie host answered",
       R"({"auth":"consent2025","rules":[{"endpoint":"consent","kind":"outage"}]})", FailureKind::Unauthorized,
       "Yahoo Finance set no session cookie (neither fc.yahoo.com nor the consent pages)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replay().control("reset");
    replay().control("scenario", c.scenario);
    Session s(replay());
    const Failure f = failure_of([&] { s.session.current(); });
    EXPECT_EQ(f.kind(), c.kind);
    EXPECT_EQ(f.message(), c.message);
    EXPECT_EQ(replay().count("getcrumb"), 0u);
  }
}

TEST_F(YahooSessionFetch, AThrottledFetchIsHandedOutForAMinuteAnyOtherForSeconds) {
  const struct {
    const char* name;
    const char* rule;  // the getcrumb answer
    FailureKind kind;
    double kept;  // seconds the failure is handed out without a new request
  } cases[] = {
      {"server error", R"({"endpoint":"getcrumb","status":500,"body":"oops"})", FailureKind::HttpError,
       YahooSession::kOtherFailureKept.count()},
      {"throttled", R"({"endpoint":"getcrumb","kind":"throttle"})", FailureKind::RateLimit,
       YahooSession::kFailureKept.count()},
      {"no crumb", R"({"endpoint":"getcrumb","status":200,"body":"<html></html>"})", FailureKind::BadReply,
       YahooSession::kOtherFailureKept.count()},
  };
  ASSERT_LE(YahooSession::kOtherFailureKept.count(), 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    replay().control("reset");
    replay().control("scenario", std::string(R"({"crumb":"later0Crumb","rules":[)") + c.rule + "]}");
    Session s(replay());
    const Failure first = failure_of([&] { s.session.current(); });
    EXPECT_EQ(first.kind(), c.kind) << first.message();
    ASSERT_EQ(replay().count("getcrumb"), 1u);

    // Every caller while it is kept gets the same failure, refreshes too,
    // and nothing is asked of Yahoo.
    int handed_out = 0;
    for (const double later : {0.0, c.kept / 2, c.kept / 2 - 1}) {
      s.clock.sleep_for(marketdata::Seconds(later));
      for (const bool refresh : {false, true}) {
        const Failure f = failure_of([&] {
          if (refresh) {
            s.session.refresh(0);
          } else {
            s.session.current();
          }
        });
        EXPECT_EQ(f.kind(), c.kind) << later << " s later, refresh " << refresh;
        EXPECT_EQ(f.message(), first.message()) << later << " s later, refresh " << refresh;
        ++handed_out;
      }
    }
    EXPECT_EQ(replay().count("getcrumb"), 1u);

    // Past that time the next caller fetches again; the cookie is still held.
    replay().control("scenario", R"({"crumb":"later0Crumb"})");
    s.clock.sleep_for(marketdata::Seconds(2));
    EXPECT_EQ(s.session.current().text, "later0Crumb");
    EXPECT_EQ(replay().count("getcrumb"), 2u);
    EXPECT_EQ(replay().count("fc"), 1u);
    EXPECT_EQ(counters(s.session), (Counters{.cookie_requests = 1,
                                             .crumb_requests = 2,
                                             .failed_fetches = 1,
                                             .failures_handed_out = handed_out}));
  }
}

TEST_F(YahooSessionFetch, ARefusalOfTheBreakerIsNotKept) {
  serve_crumb("after0Crumb");
  Session s(replay());
  s.breaker->open = true;
  // Each caller asks the breaker again, which refuses again: nothing is sent.
  for (int i = 0; i < 2; ++i) {
    const Failure f = failure_of([&] { s.session.current(); });
    EXPECT_EQ(f.kind(), FailureKind::BreakerOpen) << f.message();
    EXPECT_EQ(f.message(), kBreakerText);
  }
  EXPECT_EQ(s.breaker->refused, 2);
  EXPECT_EQ(replay().count("getcrumb"), 0u);

  // Once it lets requests through, the next caller fetches at once, without
  // waiting out a minute.
  s.breaker->open = false;
  EXPECT_EQ(s.session.current().text, "after0Crumb");
  EXPECT_EQ(replay().count("getcrumb"), 1u);
  EXPECT_EQ(replay().count("fc"), 1u);
  // A crumb request is counted when it is asked of the client, sent or not.
  EXPECT_EQ(counters(s.session),
            (Counters{.cookie_requests = 1, .crumb_requests = 3, .failed_fetches = 2}));
}

}  // namespace
}  // namespace mds::yahoo
