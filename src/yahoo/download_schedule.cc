/*
 * Hands out symbol indexes from a queue and adapts the number in flight to throttling. Each index
 * from next_start() must be reported once through finished() or throttled(), which frees its slot.
 * After a 429, only take_pause() called with nothing in flight lets starts resume, even if the
 * back-off has passed.
 */
#include "yahoo/download_schedule.h"

#include <algorithm>

namespace mds::yahoo {
// Zero for max_in_flight becomes 1, since a limit of 0 would let nothing start.
DownloadSchedule::DownloadSchedule(std::size_t count, std::size_t max_in_flight, int retries)
    : max_in_flight_(std::max<std::size_t>(max_in_flight, 1)),
      retries_(retries),
      limit_(max_in_flight_),
      states_(count) {
  for (std::size_t i = 0; i < count; ++i) queue_.push_back(i);
}

std::optional<std::size_t> DownloadSchedule::next_start() {
  if (queue_.empty() || in_flight_ >= limit_ || pausing_) return std::nullopt;
  const std::size_t symbol = queue_.front();
  queue_.pop_front();
  states_[symbol].generation = generation_;
  ++in_flight_;
  return symbol;
}

std::optional<Seconds> DownloadSchedule::take_pause(Clock& clock) {
  if (!pausing_ || in_flight_ > 0) return std::nullopt;
  pausing_ = false;
  const double left = pause_until_ - clock.monotonic();
  if (left <= 0) return std::nullopt;
  return Seconds(left);
}

void DownloadSchedule::finished(std::size_t symbol) {
  --in_flight_;
  // A request that was already running when the limit was halved says
  // nothing about the lower rate.
  if (states_[symbol].generation == generation_) limit_ = std::min(limit_ + 1, max_in_flight_);
}

bool DownloadSchedule::throttled(std::size_t symbol, Clock& clock) {
  --in_flight_;
  State& s = states_[symbol];
  if (s.retries >= retries_) return false;
  ++s.retries;
  const double until = clock.monotonic() + s.back_off.next(clock).count();
  // Overlapping 429s share one pause, to the latest end: 12 pending and 10 new stays 12.
  pause_until_ = pausing_ ? std::max(pause_until_, until) : until;
  pausing_ = true;
  // Repeated 429s take a limit of 5 to 2, then 1.
  limit_ = std::max<std::size_t>(limit_ / 2, 1);
  ++generation_;
  queue_.push_front(symbol);
  return true;
}

}  // namespace mds::yahoo
