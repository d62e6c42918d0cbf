// The seam for the current time, fixed waits and random jitter, so tests
// check schedules without sleeping; and the one back-off rule that every
// retry of a throttled request follows. Clock implementations are safe for
// concurrent use.
#pragma once

#include <chrono>
#include <cstdint>

namespace mds::marketdata {

using Seconds = std::chrono::duration<double>;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time, as Unix seconds.
  virtual std::int64_t now() = 0;
  // Seconds on a clock that never goes back (any origin), for measuring
  // intervals finer than now() gives.
  virtual double monotonic() = 0;
  // Blocks the calling thread for `d`.
  virtual void sleep_for(Seconds d) = 0;
  // A number drawn uniformly from [lo, hi].
  virtual double uniform(double lo, double hi) = 0;
};

// Reads the system clock, really sleeps, draws from a process-wide random
// engine.
Clock& real_clock();

// The waits between throttled attempts of one request: `first`, doubling up
// to `longest`, each plus a random share of up to the same length again
// drawn through the clock. Not safe for concurrent use: one per request.
class BackOff {
 public:
  static constexpr Seconds kFirst{1.0};
  static constexpr Seconds kLongest{16.0};

  explicit BackOff(Seconds first = kFirst, Seconds longest = kLongest)
      : delay_(first), longest_(longest) {}

  // The wait before the next attempt; the one after it is twice as long.
  Seconds next(Clock& clock);

 private:
  Seconds delay_;
  Seconds longest_;
};

}  // namespace mds::marketdata
