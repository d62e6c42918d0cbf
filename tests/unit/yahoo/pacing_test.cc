// The process-wide pace of Yahoo traffic and the breaker, on a clock the test moves.
#include "yahoo/pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "base/failure.h"
#include "failure_of.h"

namespace mds::yahoo {
namespace {

using testing::failure_of;

constexpr const char* kChart = "https://query2.finance.yahoo.com/v8/finance/chart/AAPL?range=1mo";
constexpr const char* kSummary =
    "https://query2.finance.yahoo.com/v10/finance/quoteSummary/AAPL?modules=price";
constexpr const char* kCrumb = "https://query1.finance.yahoo.com/v1/test/getcrumb";

// The chart and the quoteSummary of symbol S<symbol>: a fresh request each.
// (Appended rather than added to literals, which makes GCC 12 warn falsely.)
std::string chart_of(int symbol) {
  return std::string("https://query2.finance.yahoo.com/v8/finance/chart/S")
      .append(std::to_string(symbol))
      .append("?range=1d");
}
std::string summary_of(int symbol) {
  return std::string("https://query2.finance.yahoo.com/v10/finance/quoteSummary/S")
      .append(std::to_string(symbol))
      .append("?modules=price");
}

class PacerTest : public ::testing::Test {
 protected:
  // A request hold() let through now; nullptr when it was held back.
  const net::HttpRequest* send(const std::string& url) {
    requests_.push_back(net::HttpRequest{.url = url});
    if (pacer_.hold(requests_.back())) return nullptr;
    return &requests_.back();
  }
  // The wait hold() asks of a new request; 0 when it may go now (it is then in flight).
  double wait(const std::string& url) {
    requests_.push_back(net::HttpRequest{.url = url});
    const auto held = pacer_.hold(requests_.back());
    return held ? held->count() : 0;
  }
  // Sends `url` as soon as the pacer lets it go, moving the clock on; a
  // fresh request refused for a long wait is asked again a second later.
  const net::HttpRequest* send_when_allowed(const std::string& url) {
    for (;;) {
      requests_.push_back(net::HttpRequest{.url = url});
      try {
        const auto held = pacer_.hold(requests_.back());
        if (!held) return &requests_.back();
        now_ += held->count();
      } catch (const Failure& f) {
        if (f.kind() != FailureKind::RateLimit) throw;
        now_ += 1;
      }
    }
  }
  std::string answer(const net::HttpRequest* request, long status,
                     std::optional<double> retry_after = std::nullopt) {
    net::HttpResponse response{.status = status};
    response.retry_after = retry_after;
    return pacer_.done(*request, &response, false).text;
  }
  // Sends one request of `url` and answers it with `status`.
  std::string exchange(const std::string& url, long status) {
    const net::HttpRequest* r = send(url);
    EXPECT_NE(r, nullptr) << url;
    return r ? answer(r, status) : "";
  }
  // One round of `url`: as many requests as the pacer lets go now (at least
  // one held back), all answered `status`; returns how many went.
  int round_of(const std::string& url, long status = 200) {
    std::vector<const net::HttpRequest*> flight;
    while (const net::HttpRequest* r = send(url)) flight.push_back(r);
    for (const net::HttpRequest* r : flight) answer(r, status);
    return static_cast<int>(flight.size());
  }
  std::string breaker_state() { return pacer_.diagnostics().find("breaker")->find("state")->as_string(); }
  // Throttles fresh chart requests, each as soon as the pacer lets it go,
  // until the breaker opens; returns how many were sent.
  int block_until_open() {
    int sent = 0;
    while (breaker_state() == "closed") {
      answer(send_when_allowed(chart_of(sent)), 429);
      ++sent;
    }
    return sent;
  }

  double now_ = 1000;
  Pacer pacer_{[this] { return now_; }, [this] { return 1765000000 + static_cast<std::int64_t>(now_); }};
  std::deque<net::HttpRequest> requests_;  // hold() knows requests by address
};

TEST(Traffic, KindOfEveryYahooAddress) {
  const struct {
    const char* url;
    Traffic traffic;
  } cases[] = {
      {kChart, Traffic::kChart},
      {"http://127.0.0.1:5000/v8/finance/chart/%5EGSPC", Traffic::kChart},
      {kSummary, Traffic::kSummary},
      {"https://query1.finance.yahoo.com/v7/finance/quoteSummary/X", Traffic::kSummary},
      {kCrumb, Traffic::kSession},
      {"https://fc.yahoo.com/", Traffic::kSession},
      {"https://guce.yahoo.com/consent?sessionId=1", Traffic::kSession},
      {"https://query2.finance.yahoo.com/v7/finance/quote?symbols=A%2CB&crumb=c", Traffic::kQuote},
      {"https://query2.finance.yahoo.com/v1/finance/search?q=BMW&quotesCount=10", Traffic::kSearch},
  };
  for (const auto& c : cases) EXPECT_EQ(traffic_of(c.url), c.traffic) << c.url;
}

TEST_F(PacerTest, NothingWaitsWhileYahooAnswersButTheChartsFirstRounds) {
  // The chart starts with a round of a few requests and doubles it with
  // every round of answers; quoteSummary goes at full width at once; nothing
  // is paced.
  for (const int went : {4, 8, 16, 32, 32}) EXPECT_EQ(round_of(kChart), went);
  EXPECT_EQ(round_of(kSummary), Pacer::kMaxInFlight);
  for (const Traffic t : {Traffic::kChart, Traffic::kSummary}) {
    EXPECT_EQ(pacer_.rate(t), 0);
    EXPECT_EQ(pacer_.in_flight_limit(t), Pacer::kMaxInFlight);
  }
}

TEST_F(PacerTest, ARoundWaitsForAllItsAnswersAndForASlowOneOnlyBriefly) {
  std::vector<const net::HttpRequest*> round;
  for (int i = 0; i < 4; ++i) round.push_back(send(kChart));
  EXPECT_EQ(send(kChart), nullptr);
  // Three answers free three places, but the round is not over: what its
  // last answer says decides the next.
  for (int i = 0; i < 3; ++i) answer(round[i], 200);
  EXPECT_EQ(send(kChart), nullptr);
  answer(round[3], 200);
  round.clear();
  for (int i = 0; i < 8; ++i) round.push_back(send(kChart));
  ASSERT_EQ(std::count(round.begin(), round.end(), nullptr), 0);
  EXPECT_EQ(send(kChart), nullptr);
  // One answer is slow: two seconds on, the next round begins beside it, no larger.
  for (int i = 0; i < 7; ++i) answer(round[i], 200);
  now_ += 1.5;
  EXPECT_EQ(send(kChart), nullptr);
  now_ += 1;
  EXPECT_EQ(round_of(kChart), 7);
  EXPECT_EQ(pacer_.in_flight_limit(Traffic::kChart), 8);
}

TEST_F(PacerTest, CallersThatNeverFillARoundEndTheRounds) {
  // Three at a time where a round allows four: the round ends with its
  // fourth answer, and from then on nothing waits for a round's last answer.
  for (int sent = 0; sent < 4;) {
    std::vector<const net::HttpRequest*> flight;
    for (int i = 0; i < 3 && sent < 4; ++i, ++sent) flight.push_back(send(kChart));
    for (const net::HttpRequest* r : flight) answer(r, 200);
  }
  EXPECT_EQ(round_of(kChart), Pacer::kMaxInFlight);
}

TEST_F(PacerTest, AWaveCostsOnlyItsBackOff) {
  // Answered, then eight in flight together all get 429: one wave.
  EXPECT_EQ(round_of(kSummary), Pacer::kMaxInFlight);
  std::vector<const net::HttpRequest*> flight;
  for (int i = 0; i < 8; ++i) flight.push_back(send(summary_of(i)));
  for (const net::HttpRequest* r : flight) answer(r, 429);
  // The kind backs off for a second and then sends one request at a time,
  // doubling up to half of the eight; no pace is set.
  EXPECT_EQ(pacer_.rate(Traffic::kSummary), 0);
  EXPECT_EQ(pacer_.in_flight_limit(Traffic::kSummary), 1);
  EXPECT_EQ(pacer_.in_flight_ceiling(Traffic::kSummary), 4);
  EXPECT_NEAR(wait(kSummary), 1.0, 1e-9);
  // Every other kind is paced on its own; the session, having sent nothing
  // yet, now starts with a round of a few instead of at full width.
  EXPECT_EQ(wait(kChart), 0);
  EXPECT_EQ(round_of(kCrumb), Pacer::kFirstRound);
  // After the back-off: 1, 2, 4, then one more per round of clean answers,
  // and once Yahoo has been quiet for kQuietSpan and 20 answers, twice as many.
  now_ += 1;
  for (const int went : {1, 2, 4, 5, 6}) EXPECT_EQ(round_of(kSummary), went);
  now_ += Pacer::kQuietSpan;
  for (const int went : {7, 8, 16, 32}) EXPECT_EQ(round_of(kSummary), went);
  EXPECT_EQ(wait(kSummary), 0);
  EXPECT_EQ(breaker_state(), "closed");
}

TEST_F(PacerTest, ThrottledAgainWithinAMinuteAKindIsPacedAndSpeedsUpOnceYahooIsQuiet) {
  for (int i = 0; i < 10; ++i) exchange(kChart, 200);
  exchange(chart_of(0), 429);  // a wave: no pace
  now_ += 1;
  for (int i = 0; i < 6; ++i) exchange(kChart, 200);
  EXPECT_EQ(pacer_.rate(Traffic::kChart), 0);
  now_ += 1;
  exchange(chart_of(1), 429);  // again: the six answers between the waves, over their 2 s
  const double first = 3;
  EXPECT_NEAR(pacer_.rate(Traffic::kChart), first, 1e-9);
  // Soon after a wave each answer adds a 35th of the pace.
  for (int i = 1; i <= 7; ++i) {
    answer(send_when_allowed(kChart), 200);
    EXPECT_NEAR(pacer_.rate(Traffic::kChart), first * (1 + i / 35.0), 1e-9) << i;
  }
  answer(send_when_allowed(chart_of(2)), 429);  // a later wave: 0.6 times
  const double paced = first * 1.2 * 0.6;
  EXPECT_NEAR(pacer_.rate(Traffic::kChart), paced, 1e-9);
  // Quiet for kQuietSpan and 20 answers: the pace doubles every 3 s of
  // answers, and beyond 50 a second it is dropped (or a minute after the wave).
  const double wave = now_;
  for (int i = 1; i <= 19; ++i) answer(send_when_allowed(kChart), 200);
  EXPECT_NEAR(pacer_.rate(Traffic::kChart), paced * (1 + 19 / 35.0), 1e-9);
  now_ = std::max(now_, wave + Pacer::kQuietSpan + 0.5);
  answer(send_when_allowed(kChart), 200);
  EXPECT_NEAR(pacer_.rate(Traffic::kChart), paced * (1 + 19 / 35.0) * 2, 1e-9);
  while (pacer_.rate(Traffic::kChart) > 0) {
    ASSERT_LT(now_ - wave, 61);
    now_ += 3;
    answer(send_when_allowed(kChart), 200);
  }
  EXPECT_EQ(wait(kChart), 0);
}

TEST_F(PacerTest, APaceGoesAfterAMinuteOfAnswersWithoutAWaveOrTenIdleMinutesAndComesBackWithAWave) {
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle" : "answered");
    now_ += 3600;
    for (int i = 0; i < 10; ++i) exchange(kChart, 200);
    exchange(chart_of(0), 429);
    now_ += 1;
    for (int i = 0; i < 6; ++i) exchange(kChart, 200);
    now_ += 1;
    exchange(chart_of(1), 429);
    ASSERT_GT(pacer_.rate(Traffic::kChart), 0);
    const double wave = now_;
    if (!idle) {
      for (int i = 0; i < 20; ++i) answer(send_when_allowed(kChart), 200);
    }
    ASSERT_LT(now_ - wave, Pacer::kQuietSpan);
    const double paced = pacer_.rate(Traffic::kChart);
    now_ = wave + 61;
    EXPECT_EQ(pacer_.rate(Traffic::kChart) == 0, !idle);
    if (!idle) {
      // A wave soon after takes the dropped pace up again at once.
      answer(send_when_allowed(chart_of(2)), 429);
      EXPECT_DOUBLE_EQ(pacer_.rate(Traffic::kChart), paced);
      continue;
    }
    now_ = wave + 601;
    EXPECT_EQ(pacer_.rate(Traffic::kChart), 0);
    EXPECT_EQ(pacer_.in_flight_ceiling(Traffic::kChart), Pacer::kMaxInFlight);
    exchange(kChart, 200);  // sent at once (exchange checks that), and answered
  }
}

TEST_F(PacerTest, RetryAfterIsHonouredUpToFiveMinutes) {
  const struct {
    const char* url;
    double retry_after;
    double wait;
  } cases[] = {{kChart, 20, 20}, {kSummary, 3600, Pacer::kLongestRetryAfter}};
  for (const auto& c : cases) {
    for (int i = 0; i < 60; ++i) exchange(c.url, 200);  // a pace of one a second
    answer(send(c.url), 429, c.retry_after);
    // The same address again is a retry: it waits, however long.
    EXPECT_NEAR(wait(c.url), c.wait, 1e-9) << c.retry_after;
  }
}

TEST_F(PacerTest, AFreshRequestThatWouldWaitLongFailsAtOnceAndItsRetryWaits) {
  // Throttled waves of one symbol's retries back the kind off 1, 2, 4, 8, then
  // 16 s (with no answer to learn a pace from, the back-off alone).
  for (int i = 0; i < 5; ++i) answer(send_when_allowed(chart_of(0)), 429);
  EXPECT_NEAR(wait(chart_of(0)), 16, 1e-9);  // a retry waits
  // Another symbol would wait 16 s: it fails at once, saying when to try again.
  const Failure refused = failure_of([&] { wait(chart_of(1)); });
  EXPECT_EQ(refused.kind(), FailureKind::RateLimit);
  EXPECT_EQ(refused.message(),
            "Too Many Requests: Yahoo Finance is throttling requests (this request was not sent); "
            "the next chart request goes in 16 s");
  // Its caller's own retry waits out the back-off instead of failing again.
  now_ += 2;
  EXPECT_NEAR(wait(chart_of(1)), 14, 1e-9);
  // One symbol's retries are one signal: the breaker stays closed.
  EXPECT_EQ(breaker_state(), "closed");
  EXPECT_EQ(pacer_.diagnostics().find("traffic")->find("chart")->find("refusedUnsent")->as_int(), 1);
  // The host's next request asks afresh: the first symbol too fails at once now.
  pacer_.begin_request();
  EXPECT_EQ(failure_of([&] { wait(chart_of(0)); }).kind(), FailureKind::RateLimit);
}

TEST_F(PacerTest, ASymbolThrottledFourTimesIsAnsweredAfterItsBackOffs) {
  // Ten answers in the last minute: the pace its waves set (the minute's
  // answers, then halved) lets each retry go after the caller's back-off, or
  // soon after.
  for (int i = 0; i < 10; ++i) exchange(kSummary, 200);
  const double start = now_;
  for (int i = 0; i < 4; ++i) {
    answer(send_when_allowed(kSummary), 429);
    now_ += 1.5 * (1 << i);  // the bulk's back-off of 1-2, 2-4, 4-8 and 8-16 s
  }
  // The fifth attempt goes after the caller's back-offs (22.5 s), or soon
  // after as the pace has it (its slowest step here is 24 s).
  const net::HttpRequest* fifth = send_when_allowed(kSummary);
  EXPECT_LE(now_ - start, 22.5 + 24);
  EXPECT_EQ(answer(fifth, 200), "");
  EXPECT_EQ(breaker_state(), "closed");
}

TEST_F(PacerTest, ABlockOpensTheBreakerAfterAFewRequestsAndAllGoesOnAsBefore) {
  for (int i = 0; i < 10; ++i) exchange(kSummary, 200);
  // Every chart request throttled: the kind backs off 1, 2, 4, 8, 16 s; after
  // 30 s of 429s without an answer the breaker opens, six requests in.
  const double start = now_;
  EXPECT_EQ(block_until_open(), 6);
  EXPECT_NEAR(now_ - start, 31, 1e-9);
  // Open: every kind fails at once, and says so and when sending resumes.
  for (const char* url : {kChart, kSummary, kCrumb}) {
    const Failure f = failure_of([&] { wait(url); });
    EXPECT_EQ(f.kind(), FailureKind::BreakerOpen);
    EXPECT_EQ(f.message().find("Too Many Requests: Yahoo Finance answered every request 429 for 30 s "
                               "or more; nothing is sent to Yahoo until "),
              0u) << f.message();
    EXPECT_NE(f.message().find("(in 60 s)"), std::string::npos) << f.message();
    EXPECT_EQ(f.message().find("another network"), std::string::npos) << f.message();
  }
  // After the cool-down one request goes alone; its 429 opens the breaker for
  // five minutes, and the text now advises another network.
  now_ += 60;
  const net::HttpRequest* probe = send(kSummary);
  ASSERT_NE(probe, nullptr);
  EXPECT_GT(wait(kChart), 0);
  answer(probe, 429);
  const Failure refused = failure_of([&] { wait(kChart); });
  EXPECT_NE(refused.message().find("still throttles this network or client after a cool-down"),
            std::string::npos) << refused.message();
  EXPECT_NE(refused.message().find("(in 300 s)"), std::string::npos);
  EXPECT_NE(refused.message().find("use another network or a proxy (HTTPS_PROXY)"), std::string::npos);
  // Answered: closed, and every kind goes on as before the block: unpaced,
  // with the requests in flight it had.
  now_ += 300;
  probe = send(kChart);
  ASSERT_NE(probe, nullptr);
  answer(probe, 200);
  EXPECT_EQ(breaker_state(), "closed");
  EXPECT_EQ(pacer_.rate(Traffic::kChart), 0);
  EXPECT_EQ(pacer_.in_flight_limit(Traffic::kChart), Pacer::kFirstRound);
  EXPECT_EQ(pacer_.in_flight_ceiling(Traffic::kChart), Pacer::kMaxInFlight);
  // quoteSummary, answered before the block, at full width; the session,
  // which had sent nothing, in rounds.
  EXPECT_EQ(round_of(kSummary), Pacer::kMaxInFlight);
  EXPECT_EQ(round_of(kCrumb), Pacer::kFirstRound);
  EXPECT_EQ(wait(chart_of(99)), 0);
  EXPECT_EQ(wait(kCrumb), 0);
}

TEST_F(PacerTest, EveryEndOfAProbeEndsTheProbing) {
  const struct {
    const char* name;
    long status;  // 0: no answer
    bool abandoned;
    const char* state;  // after the probe
    double cool_down;   // the next one, when open again
  } cases[] = {
      {"answered", 200, false, "closed", 0},
      {"not found", 404, false, "closed", 0},
      {"server error", 500, false, "closed", 0},
      {"outage page", 503, false, "closed", 0},
      {"forbidden after answers", 403, false, "closed", 0},
      {"throttled", 429, false, "open", 300},
      {"reset or time-out", 0, false, "open", 60},
      {"abandoned", 0, true, "open", 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ += 3600;
    if (breaker_state() != "closed") answer(send(kCrumb), 200);
    exchange(kChart, 200);
    block_until_open();
    now_ += 60;
    const net::HttpRequest* probe = send(kChart);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(send(kSummary), nullptr);  // alone
    net::HttpResponse response{.status = c.status};
    pacer_.done(*probe, c.status ? &response : nullptr, c.abandoned);
    EXPECT_EQ(breaker_state(), c.state);
    if (c.cool_down == 0) {
      const net::HttpRequest* after = send(kSummary);
      ASSERT_NE(after, nullptr);
      answer(after, 200);
    } else {
      const std::string text = failure_of([&] { send(kSummary); }).message();
      EXPECT_NE(text.find("(in " + std::to_string(static_cast<int>(c.cool_down)) + " s)"),
                std::string::npos) << text;
    }
  }
}

TEST_F(PacerTest, AnAnswerBetweenSignalsKeepsTheBreakerClosed) {
  exchange(kChart, 200);
  // Throttled twice, then answered, for minutes on end: sustained limits, not a block.
  for (int i = 0; i < 30; ++i) answer(send_when_allowed(chart_of(i)), i % 3 == 2 ? 200 : 429);
  EXPECT_GT(now_ - 1000, 120);
  EXPECT_EQ(breaker_state(), "closed");
}

TEST_F(PacerTest, RefusalTextsSayWhatHappened) {
  // Throttled from the first request: Yahoo throttles, and when to try again;
  // no advice to leave the network before a probe after a cool-down is refused.
  std::string note = exchange(kChart, 429);
  EXPECT_EQ(note, "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429); the next "
                  "chart request goes in 1 s");
  // Refused with 403 before Yahoo answered anything: the network or client.
  note = exchange(kSummary, 403);
  EXPECT_NE(note.find("Forbidden: Yahoo Finance refuses this network or client"), std::string::npos)
      << note;
  EXPECT_NE(note.find("HTTPS_PROXY"), std::string::npos);
  EXPECT_NE(note.find("PORTFOLIO_YF_USER_AGENT"), std::string::npos);
  // A 403 after answers is an answer about the thing asked for, not a refusal.
  now_ += 2;
  exchange(kCrumb, 200);
  EXPECT_EQ(exchange(kCrumb, 403), "");
}

TEST_F(PacerTest, AbandonedAndBrokenRequestsLeaveNothingInFlight) {
  for (int i = 0; i < 40; ++i) {
    const net::HttpRequest* r = send(kChart);
    ASSERT_NE(r, nullptr) << i;
    pacer_.done(*r, nullptr, i % 2 == 0);
  }
  const json::Value d = pacer_.diagnostics();
  const json::Value* chart = d.find("traffic")->find("chart");
  EXPECT_EQ(chart->find("inFlight")->as_int(), 0);
  EXPECT_EQ(chart->find("statuses")->find("transport")->as_int(), 20);
}

}  // namespace
}  // namespace mds::yahoo
