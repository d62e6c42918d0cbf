// A seeded simulation of the process's Yahoo traffic: callers send requests
// of every kind through the real Pacer, as the network engine sends them
// (asking hold() before every send and every retry, telling done() once for
// every request let through, sending a request broken before its answer or
// answered 502-504 once more, trying the fallback User-Agent on a first 429),
// and retry a throttled lookup after a back-off as the bulk methods do,
// while the simulated Yahoo answers, throttles, blocks, fails with 5xx,
// resets, stalls, or the caller gives up. Time is the simulation's own: a run
// of hours takes milliseconds, and the same seed gives the same run.
//
// After every step the invariants hold: nothing is sent while the breaker is
// open, and only it or throttling refuses; after a cool-down one probe goes
// alone, and its end, however it ends, ends the probing; the pacer's count of
// requests in flight is the engine's; every request ends within its waits;
// and once the callers are done or the engine closes, nothing is left in
// flight. And throttling is answered in proportion: a wave never opens the
// breaker (only 429s without a clean answer for kBlockSpan do), a block that
// goes on opens it, a kind throttled without an answer in between sends only
// a handful of requests in its first 90 s, and a minute after the last 429
// no kind is paced, and its requests in flight double per round up to the
// most again.
//
// A failing run names its seed; MDS_SIM_SEED=<seed> runs that one alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <map>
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

// The address and query of each kind of traffic, in the order of Traffic. The
// chart and quoteSummary name their symbol in the path; the v7 quote and the
// search name theirs in the query, so all their requests are one resource.
constexpr const char* kBases[] = {
    "https://query2.finance.yahoo.com/v8/finance/chart/S",
    "https://query2.finance.yahoo.com/v10/finance/quoteSummary/S",
    "https://query1.finance.yahoo.com/v1/test/getcrumb",
    "https://query2.finance.yahoo.com/v7/finance/quote",
    "https://query2.finance.yahoo.com/v1/finance/search",
};
constexpr const char* kQueries[] = {"?range=1mo", "?modules=price&crumb=c", "",
                                    "?symbols=S1%2CS2&crumb=c", "?q=S&quotesCount=10&newsCount=0"};
static_assert(std::size(kBases) == kTrafficKinds && std::size(kQueries) == kTrafficKinds);
// Symbols of each kind the callers ask for: enough that most lookups are fresh.
constexpr int kSymbols = 40;

// The longest a request may take from its caller's send to its end: the
// longest Retry-After, a stalled probe, and the queue of every other caller
// held to the slowest pace, with room to spare. A stuck probe or a lost
// request never ends at all.
constexpr double kLongestRequest = 1800;
// The engine's stall time-out: a stalled transfer fails after this.
constexpr double kStall = 30;
// Requests a kind throttled without an answer in between may send in its
// first 90 s: the back-off of 1, 2, 4, 8, 16, 32 s lets six go, the probe
// after the breaker's first cool-down one more.
constexpr int kSendsInABlock = 7;
constexpr double kBlockWatch = 90;
// A minute after the last 429, and twenty clean answers of its kind since
// (ten minutes without them), no kind is paced, and its requests in flight
// double per round up to the most again.
constexpr double kPaceGoneAfter = 60;
constexpr int kPaceGoneAnswers = 20;
constexpr double kIdlePaceGoneAfter = 600;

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

bool is_throttled(Outcome o) { return o == Outcome::kThrottled || o == Outcome::kRetryAfter; }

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
    {"wave", {80, 2, 15, 2, 0, 0, 0, 0, 0, 1}},
    {"storm", {15, 0, 60, 20, 1, 1, 1, 0, 0, 2}},
    {"block", {0, 0, 90, 10, 0, 0, 0, 0, 0, 0}},
    {"outage", {10, 0, 10, 0, 40, 30, 5, 2, 1, 2}},
    {"flaky", {40, 2, 5, 2, 5, 5, 15, 10, 10, 6}},
};

class Simulation {
 public:
  explicit Simulation(std::uint64_t seed) : random_(seed) {}

  // Runs to the end and returns what broke, or empty.
  std::string run() {
    std::uniform_int_distribution<int> callers(1, 12), requests(1, 25), retries(0, 4);
    callers_.resize(static_cast<std::size_t>(callers(random_)));
    for (Caller& c : callers_) {
      c.left = requests(random_);
      c.max_retries = retries(random_);
    }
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
    std::string resource;  // the address without its query
    std::size_t caller = 0;
    double issued = 0;
    double due = 0;         // waiting: not asked before this
    double sent_at = 0;
    double ends_at = 0;     // in flight: when its outcome arrives
    double gives_up_at = -1;  // the caller stops waiting then (-1: never)
    Phase phase = Phase::kWaiting;
    Outcome outcome = Outcome::kOk;
    bool fresh = false;    // sent without a 429 of its resource earlier in the host request
    bool retried = false;  // by the engine, once
    bool probe = false;
    int throttled = 0;     // throttled attempts so far: the caller's back-off
    Traffic traffic = Traffic::kChart;
  };
  struct Caller {
    int left = 0;              // requests still to send
    int max_retries = 0;       // of a throttled lookup
    double next_send = 0;      // when it sends its next one
    Request* current = nullptr;
  };
  // What the simulation saw of one kind's throttling, to check the pacer by.
  struct KindWatch {
    double last_429 = -1e9;     // the last 429 answer of the kind
    double last_other = 0;      // its last other outcome
    int answers_since_429 = 0;  // clean answers since its last 429
    // The first 429 of a request sent after that (a wave that a clean answer
    // interrupted is no block); -1: none.
    double block_start = -1;
    int block_sends = 0;        // requests of the kind sent since then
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
    // The host's next request begins now and then: what it asks is asked afresh.
    if (now_ >= next_host_request_) {
      pacer_.begin_request();
      last_429_of_.clear();
      next_host_request_ = now_ + uniform(5, 300);
    }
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
      r->traffic = static_cast<Traffic>(
          std::uniform_int_distribution<int>(0, static_cast<int>(kTrafficKinds) - 1)(random_));
      const auto kind = static_cast<std::size_t>(r->traffic);
      r->resource = kBases[kind];
      if (r->traffic == Traffic::kChart || r->traffic == Traffic::kSummary) {
        r->resource += std::to_string(std::uniform_int_distribution<int>(0, kSymbols - 1)(random_));
      }
      r->http.url = r->resource + kQueries[kind];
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
        if (f.message().find("Too Many Requests") != 0) {
          fail("a refusal that does not read as throttling: " + f.message());
        }
        if (f.kind() == FailureKind::BreakerOpen) {
          if (before.breaker != BreakerState::kOpen) fail("refused while the breaker was not open");
        } else if (f.kind() != FailureKind::RateLimit) {
          fail("a refusal of an unexpected kind: " + f.message());
        }
        it = waiting_.erase(it);
        // The caller's back-off follows throttling; the breaker's refusal is final.
        if (f.kind() == FailureKind::RateLimit && retry_later(r)) continue;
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
    r.sent_at = now_;
    const auto seen = last_429_of_.find(r.resource);
    r.fresh = seen == last_429_of_.end() || now_ - seen->second > Pacer::kRetryMemory;
    ++in_flight_[static_cast<std::size_t>(r.traffic)];
    KindWatch& w = watch_[static_cast<std::size_t>(r.traffic)];
    if (w.block_start >= 0) ++w.block_sends;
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
    net::HttpResponse response{.status = status_of(r.outcome)};
    if (r.outcome == Outcome::kRetryAfter) response.retry_after = uniform(1, 600);
    const bool retry = !r.retried && (r.outcome == Outcome::kUnavailable ||
                                      r.outcome == Outcome::kResetEarly);
    if (!retry && fallback_untried_ && is_answer(r.outcome)) {
      fallback_untried_ = false;
      if (is_throttled(r.outcome)) {
        // The first answer is a 429: the same request once more with the
        // other User-Agent, first in the queue.
        tell(r, &response);
        requeue(r, /*front=*/true, now_);
        return;
      }
    }
    const net::SendGate::Note note = tell(r, is_answer(r.outcome) ? &response : nullptr);
    if (is_throttled(r.outcome) && note.text.find("Too Many Requests") != 0) {
      fail("a 429 whose note does not read as throttling: " + note.text);
    }
    if (retry) {
      r.retried = true;
      requeue(r, /*front=*/false, now_ + 0.3);
      return;
    }
    if (is_throttled(r.outcome) && !note.stopped && retry_later(r)) return;
    end(r);
  }

  // Tells the pacer how a request it let through ended, and checks what the
  // breaker made of it.
  net::SendGate::Note tell(Request& r, const net::HttpResponse* answer, bool abandoned = false) {
    const bool probe = r.probe;
    const Pacer::Snapshot before = pacer_.snapshot();
    watch_before(answer);
    const net::SendGate::Note note = pacer_.done(r.http, answer, abandoned);
    const Pacer::Snapshot after = pacer_.snapshot();
    if (before.breaker == BreakerState::kClosed && after.breaker == BreakerState::kOpen) {
      // Only a block opens it: 429s without a clean answer for kBlockSpan.
      if (now_ - last_clean_ < Pacer::kBlockSpan) {
        fail("the breaker opened " + std::to_string(now_ - last_clean_) +
             " s after a clean answer: a wave, not a block");
      }
    }
    // Opened, probing or closed again: the pacer counts signals afresh.
    if (before.breaker != after.breaker) signals_.clear();
    if (before.breaker != BreakerState::kClosed && after.breaker == BreakerState::kClosed) {
      // Resumed: every kind goes back to the pace it had, its block is over.
      for (KindWatch& w : watch_) w.block_start = -1;
    }
    watch_after(r, answer, before.breaker, after.breaker);
    if (probe) {
      --probes_in_flight_;
      r.probe = false;
      if (after.breaker == BreakerState::kProbing && probes_in_flight_ == 0) {
        // Open again or closed: never left half-open.
        fail("the probe ended and the breaker still waits for it");
      }
    }
    return note;
  }

  // What the simulation notes before the pacer hears of an outcome: a clean
  // answer (neither throttled nor a server error) ends any throttling.
  void watch_before(const net::HttpResponse* answer) {
    if (answer == nullptr || answer->status == 429 || answer->status >= 500) return;
    last_clean_ = now_;
    signals_.clear();
  }

  // What the simulation notes after: the kind's block, the signals that are
  // certainly signals (a 429 of a request for a resource not throttled earlier
  // in the host request, sent after its kind's previous 429 arrived), and
  // whether a block that has gone on has opened the breaker.
  void watch_after(const Request& r, const net::HttpResponse* answer, BreakerState before,
                   BreakerState after) {
    KindWatch& w = watch_[static_cast<std::size_t>(r.traffic)];
    const bool throttled = answer != nullptr && answer->status == 429;
    if (!throttled) {
      w.block_start = -1;
      w.last_other = now_;
      if (answer != nullptr && answer->status < 500) ++w.answers_since_429;
      return;
    }
    w.answers_since_429 = 0;
    if (w.block_start < 0 && r.sent_at >= w.last_other) {
      w.block_start = now_;
      w.block_sends = 0;
    }
    const bool sure_signal = !r.probe && r.fresh && r.sent_at > w.last_429;
    w.last_429 = now_;
    last_429_ = now_;
    last_429_of_[r.resource] = now_;
    if (!sure_signal || before != BreakerState::kClosed) return;
    signals_.push_back(now_);
    if (static_cast<int>(signals_.size()) >= Pacer::kSignalsToOpen &&
        now_ - signals_.front() >= Pacer::kBlockSpan && after == BreakerState::kClosed) {
      fail(std::to_string(signals_.size()) + " signals over " +
           std::to_string(now_ - signals_.front()) +
           " s without a clean answer and the breaker did not open");
    }
  }

  // The caller's back-off after throttling (1 s doubling, plus jitter), as a
  // bulk method retries a symbol: false when it has no retry left.
  bool retry_later(Request& r) {
    Caller& c = callers_[r.caller];
    if (r.throttled >= c.max_retries) return false;
    const double delay = std::min(16.0, std::ldexp(1.0, r.throttled));
    ++r.throttled;
    r.retried = false;
    requeue(r, /*front=*/false, now_ + delay + uniform(0, delay));
    return true;
  }

  void give_up(Request& r) {
    if (r.phase == Phase::kInFlight) {
      leave_flight(r);
      tell(r, nullptr, /*abandoned=*/true);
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
        tell(*r, nullptr, /*abandoned=*/true);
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

  void requeue(Request& r, bool front, double due) {
    r.probe = false;
    r.phase = Phase::kWaiting;
    r.due = due;
    if (front) {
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
      const auto traffic = static_cast<Traffic>(i);
      if (s.in_flight[i] != in_flight_[i]) {
        fail("the pacer counts " + std::to_string(s.in_flight[i]) + " " + traffic_name(traffic) +
             " requests in flight, the engine " + std::to_string(in_flight_[i]));
      }
      const KindWatch& w = watch_[i];
      if (w.block_start >= 0 && now_ - w.block_start <= kBlockWatch &&
          w.block_sends > kSendsInABlock) {
        fail(std::to_string(w.block_sends) + " " + traffic_name(traffic) + " requests sent in the " +
             std::to_string(now_ - w.block_start) + " s since they were all throttled");
      }
      // A minute after the last 429 with answers since, nothing is paced, and
      // the requests in flight double per round up to the most again.
      const bool answered = now_ - w.last_429 > kPaceGoneAfter && w.answers_since_429 >= kPaceGoneAnswers;
      const bool idle = now_ - w.last_429 > kIdlePaceGoneAfter;
      if (s.breaker == BreakerState::kClosed && now_ - last_429_ > kPaceGoneAfter && (answered || idle) &&
          (pacer_.rate(traffic) != 0 || pacer_.in_flight_ceiling(traffic) != Pacer::kMaxInFlight)) {
        fail(std::string("the ") + traffic_name(traffic) + " pace is still " +
             std::to_string(pacer_.rate(traffic)) + " (in flight up to " +
             std::to_string(pacer_.in_flight_ceiling(traffic)) + " before growing by one) " +
             std::to_string(now_ - last_429_) + " s after the last 429");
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
  // What the simulation saw of throttling.
  double last_clean_ = 0;     // the last answer neither throttled nor a 5xx
  double last_429_ = -1e9;
  std::array<KindWatch, kTrafficKinds> watch_{};
  std::map<std::string, double> last_429_of_;  // by resource, in the host request under way
  double next_host_request_ = 0;
  std::vector<double> signals_;  // times of the certain signals since the last clean answer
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
