// How fast the process sends to Yahoo. Yahoo publishes no limits and throttles
// in waves, more strictly for quoteSummary and the cookie and crumb than for
// the chart; one Pacer, the send gate of the process's one HttpClient, learns
// the pace of each kind of traffic from its answers and shares it with every
// method and thread:
//
// - While Yahoo answers normally nothing waits.
// - A 429 (a new one: 429s of requests that were in flight together are one
//   signal) halves the requests in flight of its kind and sets a pace: the
//   rate at which Yahoo answered in the last minute the first time, 0.6 times
//   the pace after that (and no more than the last minute's answers when no
//   answer came since the previous signal); each answer that follows raises
//   the pace a little, each round of answers the in-flight limit by one, and
//   a pace not needed for ten minutes is dropped. Retry-After is honoured, up
//   to five minutes.
// - Three signals in a row (no answer in between) within a minute open the
//   breaker: nothing is sent for a cool-down of 1, 5, then 15 minutes, and
//   requests fail at once saying when sending resumes. After the cool-down
//   one request (the probe) goes alone. Every way it ends ends the probing:
//   an answer that is not throttling (a result, a 404, a 5xx or an outage
//   page) closes the breaker; a 429 or a refusal opens it again for the next,
//   longer cool-down; no answer at all (a reset, a time-out, the caller gone)
//   opens it again for the same cool-down.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "json/value.h"
#include "net/http.h"

namespace mds::yahoo {

// The kinds of Yahoo traffic, each paced on its own.
enum class Traffic { kChart, kSummary, kSession };
inline constexpr std::size_t kTrafficKinds = 3;

// The kind of a request to `url`: the chart, quoteSummary, or the rest (the
// cookie host, the consent pages, getcrumb).
Traffic traffic_of(std::string_view url);
const char* traffic_name(Traffic traffic);

class Pacer final : public net::SendGate {
 public:
  // Seconds on a clock that never goes back.
  using Now = std::function<double()>;
  // The time of day as Unix seconds, for the texts that say when sending resumes.
  using Wall = std::function<std::int64_t()>;

  static constexpr int kMaxInFlight = 32;
  // Three throttle signals in a row within this many seconds open the breaker.
  static constexpr double kSignalWindow = 60;
  static constexpr int kSignalsToOpen = 3;
  static constexpr std::array<double, 3> kCoolDowns = {60, 300, 900};
  static constexpr double kLongestRetryAfter = 300;
  // The slowest pace a kind of traffic is ever set to, in requests per second.
  static constexpr double kSlowestRate = 1.0 / 30;
  // How often a request held back by its kind's in-flight limit asks again.
  static constexpr double kRecheck = 0.05;

  Pacer(Now now, Wall wall);

  std::optional<marketdata::Seconds> hold(const net::HttpRequest& request) override;
  Note done(const net::HttpRequest& request, const net::HttpResponse* answer, bool abandoned) override;

  // Counters since start and the current pace of every kind, and the breaker.
  json::Value diagnostics();
  // The requests in flight allowed and the pace (requests per second; 0:
  // none) of a kind, for tests.
  int in_flight_limit(Traffic traffic);
  double rate(Traffic traffic);
  // The breaker as a sender sees it now (open: refused; probing: one
  // request may go alone) and the requests in flight of every kind, for
  // tests.
  enum class BreakerState { kClosed, kOpen, kProbing };
  struct Snapshot {
    BreakerState breaker = BreakerState::kClosed;
    std::array<int, kTrafficKinds> in_flight{};
  };
  Snapshot snapshot();

 private:
  struct Lane {
    double rate = 0;  // requests per second; 0: not paced
    double step = 0;  // what each answer adds to the rate
    int limit = kMaxInFlight;
    int in_flight = 0;
    double next_send = 0;
    double last_signal = 0;
    std::uint64_t answers_since_signal = 0;
    bool held_back = false;  // its in-flight limit grows one per round of answers
    int answers_to_grow = 0;
    std::deque<double> answered;  // times of answers in the last minute
    // Counters.
    std::uint64_t requests = 0, ok = 0, unauthorized = 0, not_found = 0, throttled = 0,
                  server_error = 0, other = 0, transport = 0;
    std::uint64_t streak = 0, longest_streak = 0;
    std::optional<std::uint64_t> before_first_429;
  };
  struct Ticket {
    Traffic traffic;
    std::uint64_t seq;
    bool probe;
  };
  enum class Breaker { kClosed, kOpen, kProbing };

  Lane& lane(Traffic t) { return lanes_[static_cast<std::size_t>(t)]; }
  void slow_down(Lane& lane, double now);
  void speed_up(Lane& lane, double now);
  // Stops all sending for the current cool-down; after it, one probe.
  void open_breaker(double now);
  void close_breaker();
  std::string refusal_note(Traffic traffic, double now, long status);
  std::string breaker_text(double now) const;

  const Now now_;
  const Wall wall_;
  std::mutex mu_;
  std::array<Lane, kTrafficKinds> lanes_;                   // guarded by mu_
  std::unordered_map<const net::HttpRequest*, Ticket> tickets_;  // guarded by mu_
  std::uint64_t seq_ = 0;                                   // guarded by mu_; sends so far
  std::uint64_t wave_end_ = 0;  // guarded by mu_; sends up to this were in flight at the last signal
  int signals_ = 0;             // guarded by mu_; signals in a row
  double first_signal_ = 0;     // guarded by mu_; time of the first of them
  bool answered_ever_ = false;  // guarded by mu_; any answer but a refusal so far
  Breaker breaker_ = Breaker::kClosed;  // guarded by mu_
  bool probe_sent_ = false;             // guarded by mu_
  double open_until_ = 0;               // guarded by mu_
  std::size_t cool_down_ = 0;           // guarded by mu_; index into kCoolDowns
  std::uint64_t openings_ = 0;          // guarded by mu_
  bool refused_ = false;  // guarded by mu_; still refused after the longest cool-down
};

}  // namespace mds::yahoo
