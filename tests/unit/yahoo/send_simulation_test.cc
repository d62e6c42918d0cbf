// A seeded simulation of the process's Yahoo traffic: callers send requests
// of every kind through the real Pacer, as the network engine sends them
// (asking hold() before every send and every retry, telling done() once for
// every request let through, sending a request broken before its answer or
// answered 502-504 once more, trying the fallback User-Agent on a first 429),
// while the simulated Yahoo answers, throttles, fails with 5xx, resets,
// stalls, or the caller gives up. Time is the simulation's own: a run of
// hours takes milliseconds, and the same seed gives the same run.
//
// After every step the invariants hold: nothing is sent while the breaker is
// open, and only it refuses; after a cool-down one probe goes alone, and its
// end, however it ends, ends the probing; the pacer's count of requests in
// flight is the engine's; every request ends within its waits; and once the
// callers are done or the engine closes, nothing is left in flight.
//
// A failing run names its seed; MDS_SIM_SEED=<seed> runs that one alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/failure.h"
#include "yahoo/pacing.h"

namespace mds::yahoo {
namespace {

using BreakerState = Pacer::BreakerState;

constexpr const char* kUrls[] = {
    "https://query2.finance.yahoo.com/v8/finance/chart/AAPL?range=1mo",
    "https://query2.finance.yahoo.com/v10/finance/quoteSummary/AAPL?modules=price",
    "https://query1.finance.yahoo.com/v1/test/getcrumb",
};

// The longest a request may take from its caller's send to its end: the
// longest Retry-After, a stalled probe, and the queue of every other caller
// held to the slowest pace, with room to spare. A stuck probe or a lost
// request never ends at all.
constexpr double kLongestRequest = 1800;
// The engine's stall time-out: a stalled transfer fails after this.
constexpr double kStall = 30;

// What Yahoo (or the way to it) does with one request.
enum class Outcome {
  kOk,            // 200
  kNotFound,      // 404
  kThrottled,     // 429
  kRetryAfter,    // 429 with Retry-After
  kServerError,   // 500
  kUnavailable,   // 503: sent once more
  kResetEarly,    // reset before any byte: sent once more
  kResetMidBody,  // cut short under an HTTP/1 answer: a failure
  kStall,         // nothing for the stall time-out
  kAbandoned,     // the caller stops waiting
};

bool is_answer(Outcome o) {
  return o != Outcome::kResetEarly && o != Outcome::kResetMidBody && o != Outcome::kStall &&
         o != Outcome::kAbandoned;
}

long status_of(Outcome o) {
  switch (o) {
    case Outcome::kOk: return 200;
    case Outcome::kNotFound: return 404;
    case Outcome::kThrottled:
    case Outcome::kRetryAfter: return 429;
    case Outcome::kServerError: return 500;
    case Outcome::kUnavailable: return 503;
    default: return 0;
  }
}

// Yahoo's mood for a while: the weights of the outcomes, in Outcome order.
struct Weather {
  const char* name;
  double weights[10];
};
constexpr Weather kWeathers[] = {
    {"calm", {90, 4, 1, 0, 1, 1, 1, 0, 0, 2}},
    {"storm", {15, 0, 60, 20, 1, 1, 1, 0, 0, 2}},
    {"outage", {10, 0, 10, 0, 40, 30, 5, 2, 1, 2}},
    {"flaky", {40, 2, 5, 2, 5, 5, 15, 10, 10, 6}},
};

class Simulation {
 public:
  explicit Simulation(std::uint64_t seed) : random_(seed) {}

  // Runs to the end and returns what broke, or empty.
  std::string run() {
    std::uniform_int_distribution<int> callers(1, 12), requests(1, 25);
    callers_.resize(static_cast<std::size_t>(callers(random_)));
    for (Caller& c : callers_) c.left = requests(random_);
    fallback_untried_ = chance(0.5);
    const double close_at = chance(0.3) ? uniform(0, 1200) : -1;
    change_weather();
    while (failure_.empty()) {
      const std::optional<double> next = next_event();
      if (!next) break;  // every caller is done
      if (close_at >= 0 && *next >= close_at) {
        now_ = std::max(now_, close_at);
        close();
        break;
      }
      now_ = std::max(now_, *next);
      step();
      check();
    }
    if (failure_.empty()) check_nothing_left();
    return failure_;
  }

 private:
  enum class Phase { kWaiting, kInFlight, kEnded };
  struct Request {
    net::HttpRequest http;
    std::size_t caller = 0;
    double issued = 0;
    double due = 0;         // waiting: not asked before this
    double ends_at = 0;     // in flight: when its outcome arrives
    double gives_up_at = -1;  // the caller stops waiting then (-1: never)
    Phase phase = Phase::kWaiting;
    Outcome outcome = Outcome::kOk;
    bool retried = false;
    bool probe = false;
    Traffic traffic = Traffic::kChart;
  };
  struct Caller {
    int left = 0;              // requests still to send
    double next_send = 0;      // when it sends its next one
    Request* current = nullptr;
  };

  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random_); }

  void change_weather() {
    const std::size_t count = std::size(kWeathers);
    weather_ = &kWeathers[std::uniform_int_distribution<std::size_t>(0, count - 1)(random_)];
    weather_until_ = now_ + uniform(20, 400);
  }

  Outcome draw_outcome() {
    if (now_ >= weather_until_) change_weather();
    std::discrete_distribution<int> pick(std::begin(weather_->weights), std::end(weather_->weights));
    return static_cast<Outcome>(pick(random_));
  }

  std::optional<double> next_event() const {
    std::optional<double> at;
    const auto consider = [&](double t) { at = at ? std::min(*at, t) : t; };
    for (const Caller& c : callers_) {
      if (c.current == nullptr && c.left > 0) consider(c.next_send);
    }
    for (const Request* r : active_) {
      if (r->phase == Phase::kWaiting) consider(r->due);
      if (r->phase == Phase::kInFlight) consider(r->ends_at);
      if (r->gives_up_at >= 0) consider(r->gives_up_at);
    }
    return at;
  }

  void step() {
    // Outcomes that have arrived, and callers that stopped waiting.
    for (Request* r : std::vector<Request*>(active_)) {
      if (r->gives_up_at >= 0 && r->gives_up_at <= now_) {
        give_up(*r);
      } else if (r->phase == Phase::kInFlight && r->ends_at <= now_) {
        finish(*r);
      }
    }
    // Callers that send now.
    for (std::size_t i = 0; i < callers_.size(); ++i) {
      Caller& c = callers_[i];
      if (c.current != nullptr || c.left == 0 || c.next_send > now_) continue;
      --c.left;
      auto r = std::make_unique<Request>();
      r->traffic = static_cast<Traffic>(std::uniform_int_distribution<int>(0, 2)(random_));
      r->http.url = kUrls[static_cast<int>(r->traffic)];
      r->caller = i;
      r->issued = now_;
      r->due = now_;
      // Now and then a caller stops waiting before its request is sent.
      if (chance(0.03)) r->gives_up_at = now_ + uniform(0, 60);
      c.current = r.get();
      waiting_.push_back(r.get());
      active_.push_back(r.get());
      requests_.push_back(std::move(r));
    }
    send_due();
  }

  // The engine's send loop: every waiting request that is due asks the gate.
  void send_due() {
    for (auto it = waiting_.begin(); it != waiting_.end() && failure_.empty();) {
      Request& r = **it;
      if (r.due > now_) {
        ++it;
        continue;
      }
      const Pacer::Snapshot before = pacer_.snapshot();
      std::optional<marketdata::Seconds> hold;
      try {
        hold = pacer_.hold(r.http);
      } catch (const Failure& f) {
        if (before.breaker != BreakerState::kOpen) fail("refused while the breaker was not open");
        if (f.kind() != FailureKind::BreakerOpen || f.message().find("Too Many Requests") != 0) {
          fail("a refusal that does not read as the breaker's: " + f.message());
        }
        it = waiting_.erase(it);
        end(r);
        continue;
      }
      if (hold && hold->count() > 0) {
        r.due = now_ + hold->count();
        ++it;
        continue;
      }
      if (before.breaker == BreakerState::kOpen) fail("sent while the breaker was open");
      if (before.breaker == BreakerState::kProbing) {
        if (probes_in_flight_ > 0) fail("a second request sent while a probe was out");
        r.probe = true;
        ++probes_in_flight_;
      }
      it = waiting_.erase(it);
      launch(r);
    }
  }

  void launch(Request& r) {
    r.phase = Phase::kInFlight;
    r.outcome = draw_outcome();
    ++in_flight_[static_cast<std::size_t>(r.traffic)];
    switch (r.outcome) {
      case Outcome::kStall:
        r.ends_at = now_ + kStall;
        break;
      case Outcome::kAbandoned:
        r.ends_at = now_ + 3600;  // never: the caller goes first
        r.gives_up_at = now_ + uniform(0, 10);
        break;
      default:
        r.ends_at = now_ + uniform(0.02, 2);
    }
  }

  // The engine's collect_finished(): the outcome of a transfer.
  void finish(Request& r) {
    leave_flight(r);
    const bool probe = r.probe;
    net::HttpResponse response{.status = status_of(r.outcome)};
    if (r.outcome == Outcome::kRetryAfter) response.retry_after = uniform(1, 600);
    const bool retry = !r.retried && (r.outcome == Outcome::kUnavailable ||
                                      r.outcome == Outcome::kResetEarly);
    if (!retry && fallback_untried_ && is_answer(r.outcome)) {
      fallback_untried_ = false;
      if (r.outcome == Outcome::kThrottled || r.outcome == Outcome::kRetryAfter) {
        // The first answer is a 429: the same request once more with the
        // other User-Agent, first in the queue.
        pacer_.done(r.http, &response, false);
        after_done(probe);
        requeue(r, /*front=*/true);
        return;
      }
    }
    pacer_.done(r.http, is_answer(r.outcome) ? &response : nullptr, false);
    after_done(probe);
    if (retry) {
      r.retried = true;
      r.due = now_ + 0.3;
      requeue(r, /*front=*/false);
      return;
    }
    end(r);
  }

  void give_up(Request& r) {
    if (r.phase == Phase::kInFlight) {
      leave_flight(r);
      const bool probe = r.probe;
      pacer_.done(r.http, nullptr, true);
      after_done(probe);
    } else {
      std::erase(waiting_, &r);  // never let through: the gate is not told
    }
    end(r);
  }

  // The engine stops (standard input closed): waiting requests fail, running
  // ones are abandoned and the gate told.
  void close() {
    for (Request* r : std::vector<Request*>(active_)) {
      if (r->phase == Phase::kInFlight) {
        leave_flight(*r);
        const bool probe = r->probe;
        pacer_.done(r->http, nullptr, true);
        after_done(probe);
      }
      if (r->phase != Phase::kEnded) end(*r);
    }
    waiting_.clear();
    for (Caller& c : callers_) c.left = 0;
    check_nothing_left();
  }

  void leave_flight(Request& r) {
    --in_flight_[static_cast<std::size_t>(r.traffic)];
    r.phase = Phase::kWaiting;
  }

  void after_done(bool probe) {
    if (!probe) return;
    --probes_in_flight_;
    if (pacer_.snapshot().breaker == BreakerState::kProbing && probes_in_flight_ == 0) {
      // Open again or closed: never left half-open.
      fail("the probe ended and the breaker still waits for it");
    }
  }

  void requeue(Request& r, bool front) {
    r.probe = false;
    r.phase = Phase::kWaiting;
    if (front) {
      r.due = now_;
      waiting_.insert(waiting_.begin(), &r);
    } else {
      waiting_.push_back(&r);
    }
  }

  void end(Request& r) {
    std::erase(active_, &r);
    r.phase = Phase::kEnded;
    r.gives_up_at = -1;
    Caller& c = callers_[r.caller];
    if (c.current == &r) c.current = nullptr;
    c.next_send = now_ + uniform(0, 5);
  }

  void check() {
    const Pacer::Snapshot s = pacer_.snapshot();
    for (std::size_t i = 0; i < kTrafficKinds; ++i) {
      if (s.in_flight[i] != in_flight_[i]) {
        fail("the pacer counts " + std::to_string(s.in_flight[i]) + " " +
             traffic_name(static_cast<Traffic>(i)) + " requests in flight, the engine " +
             std::to_string(in_flight_[i]));
      }
    }
    if (probes_in_flight_ > 0 && s.breaker != BreakerState::kProbing) {
      fail("a probe is out while the breaker is not probing");
    }
    for (const Request* r : active_) {
      if (now_ - r->issued > kLongestRequest) {
        fail(std::string("a ") + traffic_name(r->traffic) + " request sent at " +
             std::to_string(r->issued) + " s has not ended by " + std::to_string(now_) +
             " s (breaker " + breaker_name(s.breaker) + ")");
        break;
      }
    }
  }

  void check_nothing_left() {
    const Pacer::Snapshot s = pacer_.snapshot();
    for (std::size_t i = 0; i < kTrafficKinds; ++i) {
      if (s.in_flight[i] != 0) fail(std::string("requests left in flight: ") + traffic_name(static_cast<Traffic>(i)));
    }
    if (!active_.empty()) fail("a request never ended");
  }

  static const char* breaker_name(BreakerState b) {
    return b == BreakerState::kOpen ? "open" : b == BreakerState::kProbing ? "probing" : "closed";
  }

  void fail(const std::string& what) {
    if (failure_.empty()) {
      std::ostringstream out;
      out << "at " << now_ << " s, weather " << weather_->name << ": " << what;
      failure_ = out.str();
    }
  }

  std::mt19937_64 random_;
  double now_ = 1000;
  Pacer pacer_{[this] { return now_; }, [this] { return 1765000000 + static_cast<std::int64_t>(now_); }};
  std::vector<Caller> callers_;
  std::vector<std::unique_ptr<Request>> requests_;  // the pacer knows requests by address
  std::deque<Request*> waiting_;                    // in the order the engine asks for them
  std::vector<Request*> active_;                    // those not ended
  std::array<int, kTrafficKinds> in_flight_{};
  int probes_in_flight_ = 0;
  bool fallback_untried_ = false;
  const Weather* weather_ = &kWeathers[0];
  double weather_until_ = 0;
  std::string failure_;
};

TEST(SendSimulation, EveryOutcomeKeepsTheInvariants) {
  std::uint64_t first = 1, runs = 3000;
  if (const char* seed = std::getenv("MDS_SIM_SEED")) {
    first = std::strtoull(seed, nullptr, 10);
    runs = 1;
  }
  for (std::uint64_t seed = first; seed < first + runs; ++seed) {
    const std::string failure = Simulation(seed).run();
    ASSERT_EQ(failure, "") << "seed " << seed << " (replay: MDS_SIM_SEED=" << seed
                           << " unit_tests --gtest_filter=SendSimulation.*)";
  }
}

}  // namespace
}  // namespace mds::yahoo
