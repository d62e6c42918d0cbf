// How fast the process sends to Yahoo. Yahoo publishes no limits and throttles
// in waves, more strictly for quoteSummary and the cookie and crumb than for
// the chart; one Pacer, the send gate of the process's one HttpClient, learns
// the pace of each kind of traffic from its answers and shares it with every
// method and thread. Throttling is answered in proportion to how long it
// lasts:
//
// - While Yahoo answers normally nothing waits but the chart's first rounds:
//   it starts with a round of kFirstRound requests, and each round answered
//   without a wave lets the next send twice as many, up to kMaxInFlight in
//   flight. A round waits for all of its answers before the next begins, so
//   that when Yahoo cuts a burst short only that round's excess is answered
//   429, not the requests its first answers would have let go meanwhile. The
//   chart is where the bulk methods send most, and its rounds cost one round
//   trip once per process; quoteSummary, whose bulk has its own concurrency,
//   and the session start at full width, unless another kind has been
//   throttled before they sent anything: then they start in rounds too.
// - A 429 of a new wave (429s of requests that were in flight together are
//   one wave) makes its kind back off: nothing more of it is sent for 1 s,
//   doubling with every further wave up to 32 s, and then one request alone;
//   from there the rounds double again, up to half of the limit the wave
//   came at (the ceiling). A second wave within a minute sets a pace (the
//   rate at which Yahoo answered between the two, or over the last minute
//   when that was faster, never slower than one per kLongestFreshWait), and
//   each later one takes 0.6 times the pace. A wave of fresh requests is a
//   signal, which counts toward the breaker; a retry (a request for the same
//   resource as one that Yahoo throttled earlier in the same host request,
//   within two minutes) is no fresh sign of throttling.
// - A fresh request that would wait more than kLongestFreshWait fails at once
//   with the throttling text and when the next request goes; a retry waits.
//   Retry-After is honoured, up to five minutes.
// - Answers without 429 speed a kind up again: at the ceiling, each round
//   of them (an answer to a request sent after the last change) in which
//   the limit held a request back allows one more request in flight, and
//   each answer raises the pace by a 35th of the pace the last wave left;
//   once no wave has come for kQuietSpan and kQuietAnswers answers, the
//   ceiling goes (the rounds double up to kMaxInFlight) and the pace doubles
//   every kDoublingTime. A pace is dropped after a minute of answered traffic
//   without a wave (kForgetAfter and kQuietAnswers answers), or after ten
//   minutes of no traffic; a wave within ten minutes of the drop takes that
//   pace up again at once.
// - The breaker opens on a block, not on a wave: when throttling has gone on
//   for kBlockSpan with at least kSignalsToOpen signals and not a single
//   answer without 429 in between, nothing is sent for a cool-down of 1, 5,
//   then 15 minutes, and requests fail at once saying when sending resumes.
//   After the cool-down one request (the probe) goes alone. Every way it ends
//   ends the probing: an answer that is not throttling (a result, a 404, a
//   5xx or an outage page) closes the breaker, and every kind goes back to
//   the pace it had before the throttling began; a 429 or a refusal opens it
//   again for the next, longer cool-down (and the texts then advise another
//   network); no answer at all (a reset, a time-out, the caller gone) opens
//   it again for the same cool-down.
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
enum class Traffic { kChart, kSummary, kSession, kQuote, kSearch };
inline constexpr std::size_t kTrafficKinds = 5;

// The kind of a request to `url`: the chart, quoteSummary, the v7 quote of
// many symbols, the symbol search, or the rest (the cookie host, the consent
// pages, getcrumb).
Traffic traffic_of(std::string_view url);
const char* traffic_name(Traffic traffic);

class Pacer final : public net::SendGate {
 public:
  // Seconds on a clock that never goes back.
  using Now = std::function<double()>;
  // The time of day as Unix seconds, for the texts that say when sending resumes.
  using Wall = std::function<std::int64_t()>;

  static constexpr int kMaxInFlight = 32;
  // The first round of the chart, and of any kind that has sent nothing yet
  // when another is throttled (Yahoo blocks an address across endpoints): a
  // burst Yahoo cuts short then costs no more 429s than the excess of the
  // round it was cut in.
  static constexpr int kFirstRound = 4;
  // Throttling without an answer in between for this many seconds, over at
  // least kSignalsToOpen signals, opens the breaker: the back-off of the
  // requests themselves (1, 2, 4, 8 s) has run its course by then.
  static constexpr double kBlockSpan = 30;
  static constexpr int kSignalsToOpen = 3;
  static constexpr std::array<double, 3> kCoolDowns = {60, 300, 900};
  static constexpr double kLongestRetryAfter = 300;
  // The back-off of a kind after a 429: the first, doubling per wave up to the longest.
  static constexpr double kFirstBackOff = 1;
  static constexpr double kLongestBackOff = 32;
  // A fresh request that would wait longer than this for throttling fails at once.
  static constexpr double kLongestFreshWait = 10;
  // A pace with no 429 wave of its kind for this long and kQuietAnswers
  // answers since is dropped; one without those answers (its kind idle)
  // after kForgetIdleAfter.
  static constexpr double kForgetAfter = 60;
  static constexpr double kForgetIdleAfter = 600;
  // Without a wave for this long and kQuietAnswers answers since, a pace
  // doubles every kDoublingTime: Yahoo has been quiet long enough, at its
  // pace, that the limit is no longer where it was.
  static constexpr double kQuietSpan = 45;
  static constexpr std::uint64_t kQuietAnswers = 20;
  static constexpr double kDoublingTime = 3;
  // How long a throttled resource makes a request for it a retry.
  static constexpr double kRetryMemory = 120;
  // The slowest pace a kind of traffic is ever set to, in requests per second.
  static constexpr double kSlowestRate = 1.0 / 30;
  // How often a request held back by its kind's in-flight limit asks again.
  static constexpr double kRecheck = 0.05;

  Pacer(Now now, Wall wall);

  std::optional<marketdata::Seconds> hold(const net::HttpRequest& request) override;
  Note done(const net::HttpRequest& request, const net::HttpResponse* answer, bool abandoned) override;
  // The host's next request begins: a resource throttled before is asked
  // afresh from now on.
  void begin_request();

  // Counters since start and the current pace of every kind, and the breaker.
  json::Value diagnostics();
  // The requests in flight allowed and the pace (requests per second; 0:
  // none) of a kind as a request would find them now, for tests.
  int in_flight_limit(Traffic traffic);
  // The in-flight limit up to which a kind's limit doubles per round, for tests.
  int in_flight_ceiling(Traffic traffic);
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
  // What a kind's pace was before throttling began, to go back to when the
  // breaker closes.
  struct Calm {
    double rate = 0;
    double step = 0;
    int limit = kMaxInFlight;
    int ceiling = kMaxInFlight;
    double last_signal = 0;  // it is forgotten as it would have been
  };
  struct Lane {
    double rate = 0;     // requests per second; 0: not paced
    double step = 0;     // what each answer adds to the pace
    double doubled_at = 0;
    // The last pace dropped, and when: a wave soon after takes it up again.
    double dropped_rate = 0;
    double dropped_at = -kForgetIdleAfter - 1;
    // The requests allowed: below the ceiling, a round of this many, which
    // doubles once all of it is answered; at the ceiling, this many in
    // flight, one more per round in which the limit held a request back.
    int limit = kMaxInFlight;
    int ceiling = kMaxInFlight;
    int in_flight = 0;
    int round_sent = 0;  // below the ceiling: the requests sent in this round
    double round_start = 0;  // and when its first went
    bool held_by_limit = false;  // at the ceiling: since the last round
    double next_send = 0;
    double last_send = 0;
    double not_before = 0;  // what Retry-After asked for
    double back_off = 0;    // the wait after its last 429 wave; 0: none since an answer
    double last_signal = 0;  // its own last wave
    double signalled_at = -kForgetAfter - 1;  // its own last wave
    std::uint64_t wave_end = 0;    // sends up to this were in flight at its last 429 wave
    bool wave_signalled = false;   // that wave has counted as a signal
    std::uint64_t round_end = 0;   // an answer to a later send completes a round
    std::uint64_t answers_since_signal = 0;
    std::deque<double> answered;  // times of answers in the last minute
    Calm calm;
    // Counters.
    std::uint64_t requests = 0, ok = 0, unauthorized = 0, not_found = 0, throttled = 0,
                  server_error = 0, other = 0, transport = 0, refused_unsent = 0;
    std::uint64_t streak = 0, longest_streak = 0;
    std::optional<std::uint64_t> before_first_429;
  };
  struct Ticket {
    Traffic traffic;
    std::uint64_t seq;
    bool probe;
    bool retry;
  };
  // What the pacer remembers of a resource (an address without its query)
  // that was throttled: when Yahoo last answered it 429, and when the pacer
  // last refused it unsent, in this host request.
  struct Throttled {
    double answered_at = -kRetryMemory - 1;
    double refused_at = -kRetryMemory - 1;
  };
  enum class Breaker { kClosed, kOpen, kProbing };

  Lane& lane(Traffic t) { return lanes_[static_cast<std::size_t>(t)]; }
  // Drops a pace after a minute of answered traffic without a wave, or ten
  // idle minutes, and the ceiling a minute after the wave.
  void forget_stale(Lane& lane, double now);
  // The rounds double up to kMaxInFlight again.
  void lift_ceiling(Lane& lane);
  // A 429 of a new wave: the back-off grows (back_off), and the pace and the
  // in-flight limit fall (slow_down).
  void back_off(Lane& lane, double now);
  void slow_down(Lane& lane, double now);
  // A wave of fresh requests throttled: the breaker opens when the
  // throttling has become a block.
  void signal(double now);
  void speed_up(Lane& lane, double now, std::uint64_t seq);
  // Stops all sending for the current cool-down; after it, one probe.
  void open_breaker(double now);
  void close_breaker(double now);
  // Whether a request for `resource` follows a 429 of it in the last
  // kRetryMemory (`or_refused`: or a refusal unsent).
  bool is_retry(const std::string& resource, double now, bool or_refused) const;
  void remember_throttled(const std::string& resource, double now, bool answered);
  std::string refusal_note(Traffic traffic, double now, long status);
  std::string throttled_text(Traffic traffic, double wait, const std::string& how) const;
  std::string breaker_text(double now) const;
  std::string clock_in(double seconds) const;

  const Now now_;
  const Wall wall_;
  std::mutex mu_;
  std::array<Lane, kTrafficKinds> lanes_;                        // guarded by mu_
  std::unordered_map<const net::HttpRequest*, Ticket> tickets_;  // guarded by mu_
  // Guarded by mu_; by resource, in the host request under way.
  std::unordered_map<std::string, Throttled> throttled_;
  std::size_t sweep_at_ = 64;   // guarded by mu_; throttled_'s size that starts the next sweep
  std::uint64_t seq_ = 0;       // guarded by mu_; sends so far
  int signals_ = 0;             // guarded by mu_; signals since the last answer
  double first_signal_ = 0;     // guarded by mu_; time of the first of them
  bool calm_saved_ = false;     // guarded by mu_; every lane's calm holds the pace before it
  bool answered_ever_ = false;  // guarded by mu_; any answer but a refusal so far
  Breaker breaker_ = Breaker::kClosed;  // guarded by mu_
  bool probe_sent_ = false;             // guarded by mu_
  double open_until_ = 0;               // guarded by mu_
  std::size_t cool_down_ = 0;           // guarded by mu_; index into kCoolDowns
  std::uint64_t openings_ = 0;          // guarded by mu_
  bool refused_ = false;  // guarded by mu_; a probe after a cool-down was refused
};

}  // namespace mds::yahoo
