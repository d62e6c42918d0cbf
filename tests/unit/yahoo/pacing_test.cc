// The process-wide pace of Yahoo traffic and the breaker, on a clock the test moves.
#include "yahoo/pacing.h"

#include <gtest/gtest.h>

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

class PacerTest : public ::testing::Test {
 protected:
  // A request hold() let through now; nullptr when it was held back.
  const net::HttpRequest* send(const char* url) {
    requests_.push_back(net::HttpRequest{.url = url});
    if (pacer_.hold(requests_.back())) return nullptr;
    return &requests_.back();
  }
  // The wait hold() asks of a new request; 0 when it may go now (it is then in flight).
  double wait(const char* url) {
    requests_.push_back(net::HttpRequest{.url = url});
    const auto held = pacer_.hold(requests_.back());
    return held ? held->count() : 0;
  }
  std::string answer(const net::HttpRequest* request, long status,
                     std::optional<double> retry_after = std::nullopt) {
    net::HttpResponse response{.status = status};
    response.retry_after = retry_after;
    return pacer_.done(*request, &response, false).text;
  }
  // Sends one request of `url` and answers it with `status`.
  std::string exchange(const char* url, long status) {
    const net::HttpRequest* r = send(url);
    EXPECT_NE(r, nullptr) << url;
    return r ? answer(r, status) : "";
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
  };
  for (const auto& c : cases) EXPECT_EQ(traffic_of(c.url), c.traffic) << c.url;
}

TEST_F(PacerTest, NothingWaitsWhileYahooAnswers) {
  std::vector<const net::HttpRequest*> flight;
  for (int i = 0; i < 20; ++i) flight.push_back(send(kChart));
  for (const net::HttpRequest* r : flight) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(answer(r, 200), "");
  }
  EXPECT_EQ(pacer_.rate(Traffic::kChart), 0);
  EXPECT_EQ(pacer_.in_flight_limit(Traffic::kChart), Pacer::kMaxInFlight);
}

TEST_F(PacerTest, AThrottleWaveSetsAPaceAndHalvesTheRequestsInFlight) {
  // Ten answered in the last minute, then eight in flight together all get 429.
  for (int i = 0; i < 10; ++i) exchange(kSummary, 200);
  std::vector<const net::HttpRequest*> flight;
  for (int i = 0; i < 8; ++i) flight.push_back(send(kSummary));
  for (const net::HttpRequest* r : flight) answer(r, 429);
  // One signal: the pace is the rate Yahoo answered at, ten over the shortest span of 20 s.
  EXPECT_DOUBLE_EQ(pacer_.rate(Traffic::kSummary), 0.5);
  EXPECT_EQ(pacer_.in_flight_limit(Traffic::kSummary), 4);
  EXPECT_NEAR(wait(kSummary), 2.0, 1e-9);
  // The chart is paced on its own; having sent nothing yet, it starts with a few in flight.
  EXPECT_EQ(pacer_.rate(Traffic::kChart), 0);
  EXPECT_EQ(pacer_.in_flight_limit(Traffic::kChart), 4);
  // Answers raise the pace a little each (25 of them double it), and the limit by one per
  // round of answers (4 + 5 + 6 + 7 answers take it from 4 to 8).
  for (int i = 0; i < 25; ++i) {
    now_ += 2;
    exchange(kSummary, 200);
  }
  EXPECT_NEAR(pacer_.rate(Traffic::kSummary), 1.0, 1e-9);
  EXPECT_EQ(pacer_.in_flight_limit(Traffic::kSummary), 8);
  // A later signal slows it to 0.6 times.
  now_ += 2;
  answer(send(kSummary), 429);
  EXPECT_NEAR(pacer_.rate(Traffic::kSummary), 0.6, 1e-9);
  // Ten minutes without a signal and the pace is dropped.
  now_ += 601;
  EXPECT_EQ(wait(kSummary), 0);
  EXPECT_EQ(pacer_.rate(Traffic::kSummary), 0);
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
    EXPECT_NEAR(wait(c.url), c.wait, 1e-9) << c.retry_after;
  }
}

TEST_F(PacerTest, ThreeSignalsInARowOpenTheBreakerUntilAProbeIsAnswered) {
  exchange(kChart, 200);
  for (int i = 0; i < 3; ++i) {
    now_ += 30;  // each after the pace's wait, and within a minute of the first
    EXPECT_NE(exchange(kChart, 429), "");
  }
  // Open: every kind fails at once, and says so and when sending resumes.
  for (const char* url : {kChart, kSummary, kCrumb}) {
    const Failure f = failure_of([&] { wait(url); });
    EXPECT_EQ(f.kind(), FailureKind::BreakerOpen);
    EXPECT_NE(f.message().find("Too Many Requests"), std::string::npos) << f.message();
    // 1765000000 + 1090 + 60 s is 2025-12-06 06:05:50 UTC.
    EXPECT_NE(f.message().find("nothing is sent to Yahoo until 06:05:50 UTC"), std::string::npos)
        << f.message();
    EXPECT_NE(f.message().find("(in 60 s)"), std::string::npos) << f.message();
  }
  // After the cool-down one request goes alone.
  now_ += 60;
  const net::HttpRequest* probe = send(kSummary);
  ASSERT_NE(probe, nullptr);
  EXPECT_GT(wait(kChart), 0);
  // Its 429 opens the breaker again, for five minutes.
  answer(probe, 429);
  EXPECT_NE(failure_of([&] { wait(kChart); }).message().find("(in 300 s)"), std::string::npos);
  now_ += 300;
  probe = send(kChart);
  ASSERT_NE(probe, nullptr);
  answer(probe, 200);  // answered: closed, and the next cool-down is the first again
  EXPECT_EQ(wait(kCrumb), 0);
  EXPECT_EQ(pacer_.diagnostics().find("breaker")->find("state")->as_string(), "closed");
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
    Pacer pacer{[this] { return now_; }, [this] { return 1765000000 + static_cast<std::int64_t>(now_); }};
    const auto send_now = [&](const char* url) {
      requests_.push_back(net::HttpRequest{.url = url});
      return pacer.hold(requests_.back()) ? nullptr : &requests_.back();
    };
    const auto end = [&](const net::HttpRequest* r, long status, bool abandoned = false) {
      net::HttpResponse response{.status = status};
      pacer.done(*r, status ? &response : nullptr, abandoned);
    };
    end(send_now(kChart), 200);
    for (int i = 0; i < 3; ++i) {
      now_ += 30;
      end(send_now(kChart), 429);
    }
    now_ += 60;
    const net::HttpRequest* probe = send_now(kChart);
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(send_now(kSummary), nullptr);  // alone
    end(probe, c.status, c.abandoned);
    EXPECT_EQ(pacer.diagnostics().find("breaker")->find("state")->as_string(), c.state);
    if (c.cool_down == 0) {
      EXPECT_NE(send_now(kSummary), nullptr);
    } else {
      std::string text;
      try {
        send_now(kSummary);
      } catch (const Failure& f) {
        text = f.message();
      }
      EXPECT_NE(text.find("(in " + std::to_string(static_cast<int>(c.cool_down)) + " s)"),
                std::string::npos) << text;
    }
  }
}

TEST_F(PacerTest, AnAnswerBetweenSignalsKeepsTheBreakerClosed) {
  exchange(kChart, 200);
  for (int i = 0; i < 6; ++i) {
    now_ += 30;
    exchange(kChart, i % 2 == 0 ? 429 : 200);
  }
  now_ += 30;
  EXPECT_EQ(wait(kChart), 0);
}

TEST_F(PacerTest, RefusalTextsSayWhatHappened) {
  // Refused before Yahoo answered anything: the network or client.
  std::string note = exchange(kChart, 429);
  EXPECT_NE(note.find("Too Many Requests: Yahoo Finance refuses this network or client"),
            std::string::npos) << note;
  EXPECT_NE(note.find("HTTPS_PROXY"), std::string::npos);
  EXPECT_NE(note.find("PORTFOLIO_YF_USER_AGENT"), std::string::npos);
  // Throttled after answers: when the next request of that kind goes.
  for (int i = 0; i < 10; ++i) exchange(kChart, 200);  // a pace of one in 2 s
  note = exchange(kChart, 429);
  EXPECT_NE(note.find("Too Many Requests: Yahoo Finance is throttling requests (HTTP 429); the next "
                      "chart request goes in 2 s"),
            std::string::npos)
      << note;
  // A 403 after answers is an answer about the thing asked for, not a refusal.
  EXPECT_EQ(exchange(kSummary, 403), "");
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
