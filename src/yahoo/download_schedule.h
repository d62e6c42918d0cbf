// The order and pace of the chart requests of a many-symbol download: how
// many run at once, and how throttled symbols are retried.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "marketdata/clock.h"

namespace mds::yahoo {

using marketdata::Clock;
using marketdata::Seconds;
using marketdata::BackOff;

// Symbols are numbered 0..count-1 and start in that order. At most
// `max_in_flight` requests run at once. A throttled symbol (HTTP 429) goes
// back to the front of the queue, with a back-off of 1 s doubling up to 16 s
// plus a random jitter of up to the same again, drawn through the clock;
// after `retries` retries it is given up. Since throttling covers the whole
// address, each 429 also halves the number allowed in flight (down to 1) and
// holds back every new start until the requests in flight have ended and the
// back-off, counted from the 429, has passed; each success of a request started after the
// latest halving lets one more run again, up to `max_in_flight`.
//
// Not safe for concurrent use: one download drives it from one thread.
class DownloadSchedule {
 public:
  DownloadSchedule(std::size_t count, std::size_t max_in_flight, int retries);

  // The symbol to start now, or nullopt when none may start (queue empty,
  // limit reached, or a back-off pending).
  std::optional<std::size_t> next_start();
  // What is left of the back-off to wait before anything more starts, once
  // nothing is in flight; nullopt when there is none (or it has passed).
  // Taking it clears it.
  std::optional<Seconds> take_pause(Clock& clock);
  // Reports the end of `symbol`'s request, whatever it was, except throttling.
  void finished(std::size_t symbol);
  // Reports a 429 for `symbol`; false when its retries are used up (the
  // download then fails), else it is queued again.
  bool throttled(std::size_t symbol, Clock& clock);

  bool done() const noexcept { return queue_.empty() && in_flight_ == 0; }
  std::size_t limit() const noexcept { return limit_; }

 private:
  struct State {
    int retries = 0;
    BackOff back_off;
    std::size_t generation = 0;  // halvings seen when it last started
  };

  std::size_t max_in_flight_;
  int retries_;
  std::size_t limit_;
  std::size_t in_flight_ = 0;
  std::size_t generation_ = 0;  // number of halvings so far
  bool pausing_ = false;         // a back-off is pending
  double pause_until_ = 0;       // on the clock's monotonic seconds
  std::deque<std::size_t> queue_;
  std::vector<State> states_;
};

}  // namespace mds::yahoo
