#include "marketdata/clock.h"

#include <mutex>
#include <random>
#include <thread>

namespace mds::marketdata {
namespace {

class RealClock final : public Clock {
 public:
  void sleep_for(Seconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
  double uniform(double lo, double hi) override {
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

}  // namespace mds::marketdata
