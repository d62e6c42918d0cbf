// The pacer against sustained limits, in simulated time: the morning's work
// of throttle_bench.py's case c (a history_bulk of 100 symbols, then a
// profile_bulk of 40 at concurrency 20 with its default retries) runs
// through the real Pacer and DownloadSchedule against token buckets (chart 60
// a minute, quoteSummary 10 a minute, both with a burst of 10; 50 ms per
// answer). A run of minutes takes milliseconds, so a change to the pacing is
// measured over many seeds before the real benchmark confirms it.
//
// Counters, averaged over the runs (one seed each): share429 (429 answers
// over requests sent), ratio (simulated wall time over the least time the
// limits allow for the requests answered), failed (symbols given up), and
// each method's own figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "base/failure.h"
#include "marketdata/clock.h"
#include "yahoo/download_schedule.h"
#include "yahoo/pacing.h"

namespace {

using mds::Failure;
using mds::FailureKind;
using mds::marketdata::BackOff;
using mds::marketdata::Seconds;
using mds::yahoo::DownloadSchedule;
using mds::yahoo::Pacer;

constexpr double kLatency = 0.05;
constexpr int kHistorySymbols = 100;
constexpr std::size_t kHistoryInFlight = 8;  // the download's own limit
constexpr int kHistoryRetries = 4;
constexpr int kProfiles = 40;
constexpr int kProfileConcurrency = 20;
constexpr int kProfileRetries = 4;

// Yahoo's limit of one kind: a request takes a token or is answered 429.
struct Bucket {
  double rate;  // tokens per second
  double burst;
  double tokens = burst;
  double at = 0;

  bool take(double now) {
    tokens = std::min(burst, tokens + (now - at) * rate);
    at = now;
    if (tokens < 1) return false;
    tokens -= 1;
    return true;
  }
  double tokens_at(double now) const { return std::min(burst, tokens + (now - at) * rate); }
};

class Simulation final : public mds::marketdata::Clock {
 public:
  explicit Simulation(std::uint64_t seed) : rng_(seed) {}

  std::int64_t now() override { return static_cast<std::int64_t>(t_); }
  double monotonic() override { return t_; }
  void sleep_for(Seconds) override {}
  double uniform(double lo, double hi) override {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }

  struct Phase {
    double wall = 0, least = 0;
    int sent = 0, throttled = 0, failed = 0;
  };

  Phase history() {
    pacer_.begin_request();
    Phase phase = begin_phase(chart_);
    DownloadSchedule schedule(kHistorySymbols, kHistoryInFlight, kHistoryRetries);
    bool given_up = false;
    std::function<void()> loop;
    std::function<void(std::size_t, long)> outcome = [&](std::size_t index, long status) {
      if (status == 429 || status == 0) {
        if (!schedule.throttled(index, *this)) given_up = true;
      } else {
        schedule.finished(index);
      }
      if (!given_up) loop();
    };
    loop = [&] {
      if (std::optional<Seconds> pause = schedule.take_pause(*this)) {
        at(t_ + pause->count(), [&] { loop(); });
        return;
      }
      while (std::optional<std::size_t> next = schedule.next_start()) {
        const std::size_t index = *next;
        send("https://query2.finance.yahoo.com/v8/finance/chart/S" + std::to_string(index), chart_,
             phase, [&, index](long status) { outcome(index, status); });
      }
    };
    loop();
    run();
    if (given_up) phase.failed = 1;
    return end_phase(phase, chart_, kHistorySymbols);
  }

  Phase profiles() {
    pacer_.begin_request();
    Phase phase = begin_phase(summary_);
    struct Lookup {
      BackOff back_off;
      int left = kProfileRetries;
    };
    std::vector<Lookup> lookups(kProfiles);
    int next_symbol = 0;
    std::function<void()> worker;
    std::function<void(int)> attempt = [&](int symbol) {
      send("https://query2.finance.yahoo.com/v10/finance/quoteSummary/P" + std::to_string(symbol),
           summary_, phase, [&, symbol](long status) {
             Lookup& lookup = lookups[symbol];
             if (status != 429 && status != 0) return worker();
             if (lookup.left == 0) {
               ++phase.failed;
               return worker();
             }
             --lookup.left;
             at(t_ + lookup.back_off.next(*this).count(), [&, symbol] { attempt(symbol); });
           });
    };
    worker = [&] {
      if (next_symbol < kProfiles) attempt(next_symbol++);
    };
    for (int i = 0; i < kProfileConcurrency; ++i) worker();
    run();
    return end_phase(phase, summary_, kProfiles);
  }

 private:
  struct Event {
    double time;
    std::uint64_t seq;
    std::function<void()> act;
    bool operator>(const Event& other) const {
      return time != other.time ? time > other.time : seq > other.seq;
    }
  };

  void at(double time, std::function<void()> act) { events_.push(Event{time, ++seq_, std::move(act)}); }

  void run() {
    while (!events_.empty()) {
      Event event = events_.top();
      events_.pop();
      t_ = std::max(t_, event.time);
      event.act();
    }
  }

  // One request through the pacer as the engine sends it: asked again after
  // every wait, refused unsent (status 0) when the pacer throws.
  void send(std::string url, Bucket& bucket, Phase& phase, std::function<void(long)> done) {
    auto request = std::make_shared<mds::net::HttpRequest>();
    request->url = std::move(url);
    auto ask = std::make_shared<std::function<void()>>();
    *ask = [this, request, &bucket, &phase, done, ask] {
      std::optional<Seconds> wait;
      try {
        wait = pacer_.hold(*request);
      } catch (const Failure&) {
        const std::function<void(long)> refused = done;  // *ask owns done
        *ask = nullptr;
        return refused(0);
      }
      if (wait && wait->count() > 0) return at(t_ + wait->count(), *ask);
      ++phase.sent;
      const bool answered = bucket.take(t_ + kLatency / 2);
      if (!answered) ++phase.throttled;
      at(t_ + kLatency, [this, request, answered, done, ask] {
        mds::net::HttpResponse response;
        response.status = answered ? 200 : 429;
        pacer_.done(*request, &response, false);
        *ask = nullptr;
        done(response.status);
      });
    };
    (*ask)();
  }

  Phase begin_phase(const Bucket& bucket) {
    start_ = t_;
    start_tokens_ = bucket.tokens_at(t_);
    return {};
  }

  Phase end_phase(Phase phase, const Bucket& bucket, int answered) {
    phase.wall = t_ - start_;
    phase.least = std::max(0.0, answered - phase.failed - start_tokens_) / bucket.rate;
    return phase;
  }

  double t_ = 0;
  std::uint64_t seq_ = 0;
  std::mt19937_64 rng_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  Bucket chart_{1.0, 10};
  Bucket summary_{1.0 / 6, 10};
  double start_ = 0, start_tokens_ = 0;
  Pacer pacer_{[this] { return t_; }, [this] { return now(); }};
};

void BM_SustainedLimits(benchmark::State& state) {
  double sent = 0, throttled = 0, wall = 0, least = 0, failed = 0;
  double history_share = 0, profile_share = 0, history_ratio = 0, profile_ratio = 0;
  std::uint64_t seed = 0;
  for (auto _ : state) {
    Simulation sim(++seed);
    const Simulation::Phase h = sim.history();
    const Simulation::Phase p = sim.profiles();
    sent += h.sent + p.sent;
    throttled += h.throttled + p.throttled;
    wall += h.wall + p.wall;
    least += h.least + p.least;
    failed += h.failed + p.failed;
    history_share += static_cast<double>(h.throttled) / h.sent;
    profile_share += static_cast<double>(p.throttled) / p.sent;
    history_ratio += h.wall / h.least;
    profile_ratio += p.wall / p.least;
  }
  const double runs = static_cast<double>(seed);
  state.counters["share429"] = throttled / sent;
  state.counters["ratio"] = wall / least;
  state.counters["failed"] = failed / runs;
  state.counters["history_share429"] = history_share / runs;
  state.counters["history_ratio"] = history_ratio / runs;
  state.counters["profile_share429"] = profile_share / runs;
  state.counters["profile_ratio"] = profile_ratio / runs;
}
BENCHMARK(BM_SustainedLimits)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
