/*
 * Implements the clock on the system's clocks and one lazily created, shared random engine, and
 * computes back-off waits without sleeping: the caller does that.
 */
#include "marketdata/clock.h"

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

namespace mds::marketdata {
namespace {

class RealClock final : public Clock {
 public:
  std::int64_t now() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  double monotonic() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleep_for(Seconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
  double uniform(double lo, double hi) override {
    // Each draw changes the engine's state, so concurrent callers must take turns.
    std::lock_guard<std::mutex> lock(mu_);
    return std::uniform_real_distribution<double>(lo, hi)(engine_);
  }

 private:
  std::mutex mu_;
  std::mt19937_64 engine_{std::random_device{}()};  // guarded by mu_
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

Seconds BackOff::next(Clock& clock) {
  // Jitter comes on top of the capped delay: by default waits span 1 to 2 s, then 2 to 4 s,
  // finally 16 to 32 s.
  const Seconds wait = delay_ + Seconds(clock.uniform(0.0, delay_.count()));
  delay_ = std::min(delay_ * 2, longest_);
  return wait;
}

}  // namespace mds::marketdata
