// The seam for fixed waits and random jitter, so tests check schedules
// without sleeping. Implementations are safe for concurrent use.
#pragma once

#include <chrono>

namespace mds::marketdata {

using Seconds = std::chrono::duration<double>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Blocks the calling thread for `d`.
  virtual void sleep_for(Seconds d) = 0;
  // A number drawn uniformly from [lo, hi].
  virtual double uniform(double lo, double hi) = 0;
};

// Really sleeps; draws from a process-wide random engine.
Clock& real_clock();

}  // namespace mds::marketdata
