#include "yahoo/pacing.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/failure.h"
#include "yahoo/reply.h"

namespace mds::yahoo {
namespace {

// How far back the answers that bound a pace throttled again at once are counted.
constexpr double kRateWindow = 60;
// The first pace is the answers between two waves over the time between
// them, taken as at least this long.
constexpr double kShortestSpan = 1;
// What a later wave multiplies the pace by.
constexpr double kDecrease = 0.6;
// Soon after a wave, this many answers double a pace: carefully, where
// Yahoo said no a moment ago.
constexpr double kAnswersToDouble = 35;
// How long a round below the ceiling waits for its last answers before the
// next begins anyway.
constexpr double kLongestRound = 2;
// A paced kind whose pace grows beyond this is no longer paced.
constexpr double kFastestRate = 50;

std::string whole_seconds(double s) { return std::to_string(static_cast<long long>(std::ceil(s))); }

// The address of a request without its query: what a retry asks for again
// (the query may differ, by a crumb or the end of a window).
std::string resource_of(const std::string& url) { return url.substr(0, url.find('?')); }

}  // namespace

Traffic traffic_of(std::string_view url) {
  if (url.find("/v8/finance/chart/") != std::string_view::npos) return Traffic::kChart;
  if (url.find("/finance/quoteSummary/") != std::string_view::npos) return Traffic::kSummary;
  if (url.find("/v7/finance/quote?") != std::string_view::npos) return Traffic::kQuote;
  if (url.find("/v1/finance/search?") != std::string_view::npos) return Traffic::kSearch;
  return Traffic::kSession;
}

const char* traffic_name(Traffic traffic) {
  switch (traffic) {
    case Traffic::kChart:
      return "chart";
    case Traffic::kSummary:
      return "quoteSummary";
    case Traffic::kSession:
      return "session";
    case Traffic::kQuote:
      return "quote";
    case Traffic::kSearch:
      return "search";
  }
  return "?";
}

Pacer::Pacer(Now now, Wall wall) : now_(std::move(now)), wall_(std::move(wall)) {
  lane(Traffic::kChart).limit = kFirstRound;
}

std::optional<marketdata::Seconds> Pacer::hold(const net::HttpRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  const double now = now_();
  if (breaker_ == Breaker::kOpen) {
    if (now < open_until_) throw Failure(FailureKind::BreakerOpen, breaker_text(now));
    breaker_ = Breaker::kProbing;
    probe_sent_ = false;
  }
  const bool probe = breaker_ == Breaker::kProbing;
  if (probe && probe_sent_) return marketdata::Seconds(kRecheck);  // one request alone
  const Traffic traffic = traffic_of(request.url);
  Lane& l = lane(traffic);
  forget_stale(l, now);
  if (l.limit < l.ceiling && l.round_sent >= l.limit) {
    if (l.in_flight == 0) {
      // A whole round answered without a wave: the next may send twice as
      // many. A round whose requests never filled it shows that its callers
      // ask for fewer at once than it allows: the kind goes on without
      // rounds, which would only make them wait for each round's last answer.
      l.limit = l.held_by_limit ? std::min(l.ceiling, 2 * l.limit) : l.ceiling;
      l.round_sent = 0;
      l.held_by_limit = false;
    } else if (now - l.round_start > kLongestRound) {
      // A slow answer does not hold the kind back for long: the next round
      // begins, no larger, beside it.
      l.round_sent = 0;
    }
  }
  if (l.in_flight >= l.limit) {
    l.held_by_limit = true;
    return marketdata::Seconds(kRecheck);
  }
  if (l.limit < l.ceiling && l.round_sent >= l.limit) return marketdata::Seconds(kRecheck);
  if (now < l.next_send) {
    const double wait = l.next_send - now;
    // A fresh request is not kept waiting long for throttling: its caller
    // hears at once when to try again. A retry has waited already and waits on.
    if (!probe && wait > kLongestFreshWait) {
      const std::string resource = resource_of(request.url);
      if (!is_retry(resource, now, true)) {
        ++l.refused_unsent;
        remember_throttled(resource, now, false);
        throw Failure(FailureKind::RateLimit,
                      throttled_text(traffic, wait, "this request was not sent"));
      }
    }
    return marketdata::Seconds(wait);
  }
  if (probe) probe_sent_ = true;
  ++l.in_flight;
  if (l.round_sent++ == 0) l.round_start = now;
  ++l.requests;
  l.last_send = now;
  if (l.rate > 0) l.next_send = now + 1 / l.rate;
  // Only a request sent while something of this host request was throttled
  // can be a retry: the address is looked up then, not for every send.
  const bool retry = !throttled_.empty() && is_retry(resource_of(request.url), now, false);
  tickets_[&request] = Ticket{traffic, ++seq_, probe, retry};
  return std::nullopt;
}

net::SendGate::Note Pacer::done(const net::HttpRequest& request, const net::HttpResponse* answer,
                                bool abandoned) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = tickets_.find(&request);
  if (it == tickets_.end()) return {};
  const Ticket ticket = it->second;
  tickets_.erase(it);
  Lane& l = lane(ticket.traffic);
  --l.in_flight;
  const double now = now_();
  if (answer == nullptr) {
    if (!abandoned) ++l.transport;
    // No verdict on throttling: the breaker waits the same cool-down again
    // before the next probe. It must never stay half-open.
    if (ticket.probe) open_breaker(now);
    return {};
  }
  const long status = answer->status;
  // 403 only counts as a refusal before Yahoo has answered anything: later it
  // is an answer about the thing asked for.
  const bool refused = status == 429 || (status == 403 && !answered_ever_);
  if (!refused) {
    if (status >= 200 && status < 300) ++l.ok;
    else if (status == 401) ++l.unauthorized;
    else if (status == 404) ++l.not_found;
    else if (status >= 500) ++l.server_error;
    else ++l.other;
    l.streak = 0;
    // Answered without throttling, an outage page included: the probe's
    // question is settled, and the request gets its own answer.
    if (ticket.probe) close_breaker(now);
    // A server error says nothing about the pace Yahoo accepts.
    if (status >= 500) return {};
    answered_ever_ = true;
    signals_ = 0;  // the throttling, if any, was not a block
    calm_saved_ = false;
    l.back_off = 0;
    speed_up(l, now, ticket.seq);
    return {};
  }
  if (status == 429) ++l.throttled;
  else ++l.other;
  l.longest_streak = std::max(l.longest_streak, ++l.streak);
  if (!l.before_first_429 && status == 429) l.before_first_429 = l.requests - 1;
  if (status == 429) remember_throttled(resource_of(request.url), now, true);
  if (ticket.probe) {
    refused_ = true;
    cool_down_ = std::min(cool_down_ + 1, kCoolDowns.size() - 1);
    open_breaker(now);
  } else {
    if (ticket.seq > l.wave_end) {  // a new wave, not one more 429 of the same
      l.wave_end = seq_;
      l.wave_signalled = false;
      back_off(l, now);
      slow_down(l, now);
    }
    // Only a wave of fresh requests counts toward the breaker: a symbol's
    // retries within one request are one sign of throttling, not a block.
    if (!ticket.retry && !l.wave_signalled) {
      l.wave_signalled = true;
      signal(now);
    }
    if (answer->retry_after) {
      l.not_before = std::max(l.not_before, now + std::min(*answer->retry_after, kLongestRetryAfter));
      l.next_send = std::max(l.next_send, l.not_before);
    }
  }
  return Note{.text = refusal_note(ticket.traffic, now, status),
              .stopped = breaker_ == Breaker::kOpen && now < open_until_};
}

void Pacer::begin_request() {
  std::lock_guard<std::mutex> lock(mu_);
  throttled_.clear();
  sweep_at_ = 64;
}

void Pacer::forget_stale(Lane& l, double now) {
  // A pace goes after a minute of answered traffic without a wave; one that
  // nothing has tested since (its kind idle) after ten minutes, and is no
  // hint for the next wave any more.
  const double since = now - l.last_signal;
  if (since <= kForgetAfter) return;
  if (l.rate > 0 && since <= kForgetIdleAfter) {
    if (l.answers_since_signal < kQuietAnswers) return;
    l.dropped_rate = l.rate;
    l.dropped_at = now;
  }
  l.rate = 0;
  lift_ceiling(l);
}

void Pacer::lift_ceiling(Lane& l) {
  if (l.ceiling == kMaxInFlight) return;
  l.ceiling = kMaxInFlight;
  l.round_sent = 0;  // rounds again, from the requests now in flight
}

void Pacer::back_off(Lane& l, double now) {
  l.back_off = l.back_off > 0 ? std::min(2 * l.back_off, kLongestBackOff) : kFirstBackOff;
  l.next_send = std::max(l.next_send, now + l.back_off);
}

void Pacer::slow_down(Lane& l, double now) {
  if (!calm_saved_) {
    // Throttling begins: what every kind had before it is what the breaker
    // gives back when it closes.
    for (Lane& each : lanes_) {
      forget_stale(each, now);
      each.calm = Calm{.rate = each.rate,
                       .step = each.step,
                       .limit = each.limit,
                       .ceiling = each.ceiling,
                       .last_signal = each.last_signal};
    }
    calm_saved_ = true;
  }
  while (!l.answered.empty() && now - l.answered.front() > kRateWindow) l.answered.pop_front();
  const double since_wave = now - l.signalled_at;
  const bool again = since_wave <= kForgetAfter;
  l.signalled_at = now;
  // One request finds out whether Yahoo answers again; then the rounds
  // double up to half of what was too many.
  const int too_many = l.limit < l.ceiling ? std::max(l.round_sent, l.in_flight + 1) : l.in_flight + 1;
  l.ceiling = std::max(1, std::min(l.limit, too_many) / 2);
  l.limit = 1;
  l.round_sent = 0;
  l.last_signal = now;
  if (l.rate > 0 && l.answers_since_signal == 0) {
    // Throttled again before a single answer: the pace guessed from a burst
    // was too fast; the answers of the whole last minute are the safe rate.
    const double per_minute = static_cast<double>(l.answered.size()) / kRateWindow;
    l.rate = std::max(std::min(l.rate * kDecrease, per_minute), kSlowestRate);
  } else if (l.rate > 0) {
    l.rate = std::max(l.rate * kDecrease, kSlowestRate);
  } else if (now - l.dropped_at <= kForgetIdleAfter) {
    // Throttled again within minutes of dropping a pace: Yahoo's limit is
    // still there, and that pace was near it.
    l.rate = l.dropped_rate;
  } else if (again && !l.answered.empty()) {
    // The first pace, once throttling repeats (a single wave costs only its
    // back-off and halving): the rate at which Yahoo answered between the two
    // waves, which is what its limit let through once the burst was spent,
    // or over the last minute when that was faster (a burst answered, then
    // nothing: the minute's answers are what the limit allows), but never so
    // slow that a fresh request would be refused for it alone (a pace
    // learned from a handful of answers is a guess, and the next wave slows
    // it). Refused before anything was answered, there is no pace to learn
    // from (the back-off and the breaker deal with that).
    const double span = std::max(kShortestSpan, since_wave);
    const double between = static_cast<double>(l.answers_since_signal) / span;
    const double per_minute = static_cast<double>(l.answered.size()) / kRateWindow;
    l.rate = std::max({between, per_minute, 1 / kLongestFreshWait});
  }
  l.step = l.rate / kAnswersToDouble;
  for (Lane& other : lanes_) {
    if (other.requests == 0) {
      // It starts in rounds, and still does after a breaker closes.
      other.limit = std::min(other.limit, kFirstRound);
      other.calm.limit = std::min(other.calm.limit, kFirstRound);
    }
  }
  l.answers_since_signal = 0;
  l.round_end = seq_;
  if (l.rate > 0) l.next_send = std::max(l.next_send, now + 1 / l.rate);
}

void Pacer::signal(double now) {
  if (signals_ == 0) first_signal_ = now;
  ++signals_;
  if (breaker_ == Breaker::kClosed && signals_ >= kSignalsToOpen &&
      now - first_signal_ >= kBlockSpan) {
    open_breaker(now);
  }
}

void Pacer::speed_up(Lane& l, double now, std::uint64_t seq) {
  ++l.answers_since_signal;
  l.answered.push_back(now);
  while (now - l.answered.front() > kRateWindow) l.answered.pop_front();
  forget_stale(l, now);
  // The requests in flight grow only in a round (up to an answer to a
  // request sent after the last change) in which the limit held one back:
  // below the ceiling they double, beyond it one more per round. A limit
  // nothing reached says nothing about what Yahoo accepts, and would let a
  // burst go the moment a pace is dropped. Soon after a wave a kind's pace
  // grows by a step per answer; once Yahoo has been quiet for a while, the
  // ceiling goes and the pace doubles every few seconds, until neither
  // limits any more.
  const bool quiet = now - l.last_signal >= kQuietSpan && l.answers_since_signal >= kQuietAnswers;
  if (quiet) lift_ceiling(l);
  if (seq > l.round_end && l.limit >= l.ceiling) {
    l.round_end = seq_;
    if (l.held_by_limit) l.limit = std::min(kMaxInFlight, l.limit + 1);
    l.held_by_limit = false;
  }
  if (l.rate == 0) return;
  if (!quiet) {
    l.rate += l.step;
  } else if (now - l.doubled_at >= kDoublingTime) {
    l.rate *= 2;
    l.doubled_at = now;
  }
  if (l.rate > kFastestRate) l.rate = 0;
  // The next request goes as the new pace has it, not the old one (never
  // before what Retry-After asked for).
  const double next = l.rate > 0 ? l.last_send + 1 / l.rate : now;
  l.next_send = std::max(std::min(l.next_send, next), l.not_before);
}

void Pacer::open_breaker(double now) {
  breaker_ = Breaker::kOpen;
  probe_sent_ = false;
  open_until_ = now + kCoolDowns[cool_down_];
  ++openings_;
  signals_ = 0;
}

void Pacer::close_breaker(double now) {
  breaker_ = Breaker::kClosed;
  probe_sent_ = false;
  cool_down_ = 0;
  refused_ = false;
  signals_ = 0;
  // Every kind goes back to the pace it had before the throttling began (none
  // if it had none), not to the storm's slowest.
  for (Lane& l : lanes_) {
    if (calm_saved_) {
      l.rate = l.calm.rate;
      l.step = l.calm.step;
      l.limit = l.calm.limit;
      l.ceiling = l.calm.ceiling;
      l.last_signal = l.calm.last_signal;
    }
    l.back_off = 0;
    l.round_sent = 0;
    l.next_send = std::min(l.next_send, now);
    l.round_end = seq_;
    l.dropped_at = -kForgetIdleAfter - 1;  // the storm's paces say nothing of the limit after it
  }
  calm_saved_ = false;
}

bool Pacer::is_retry(const std::string& resource, double now, bool or_refused) const {
  const auto it = throttled_.find(resource);
  if (it == throttled_.end()) return false;
  const double at = or_refused ? std::max(it->second.answered_at, it->second.refused_at)
                               : it->second.answered_at;
  return now - at <= kRetryMemory;
}

void Pacer::remember_throttled(const std::string& resource, double now, bool answered) {
  Throttled& t = throttled_[resource];
  (answered ? t.answered_at : t.refused_at) = now;
  if (throttled_.size() < sweep_at_) return;
  std::erase_if(throttled_, [&](const auto& entry) {
    return now - std::max(entry.second.answered_at, entry.second.refused_at) > kRetryMemory;
  });
  sweep_at_ = std::max<std::size_t>(64, 2 * throttled_.size());
}

std::string Pacer::clock_in(double seconds) const {
  const std::time_t at = wall_() + static_cast<std::time_t>(std::ceil(seconds));
  std::tm utc{};
  gmtime_r(&at, &utc);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &utc);
  return clock;
}

std::string Pacer::breaker_text(double now) const {
  std::string text = "Too Many Requests: Yahoo Finance ";
  text += refused_ ? "still throttles this network or client after a cool-down"
                   : "answered every request 429 for " + whole_seconds(kBlockSpan) + " s or more";
  text += "; nothing is sent to Yahoo until " + clock_in(open_until_ - now) + " UTC (in " +
          whole_seconds(open_until_ - now) + " s)";
  if (refused_) {
    text += ". Wait, use another network or a proxy (HTTPS_PROXY), or set another "
            "PORTFOLIO_YF_USER_AGENT";
  }
  return text;
}

std::string Pacer::throttled_text(Traffic traffic, double wait, const std::string& how) const {
  std::string text = throttling_text(how);
  if (wait >= 0.5) {
    text += "; the next " + std::string(traffic_name(traffic)) + " request goes in " +
            whole_seconds(wait) + " s";
  }
  return text;
}

std::string Pacer::refusal_note(Traffic traffic, double now, long status) {
  if (status == 403 && !answered_ever_) {
    return "Forbidden: Yahoo Finance refuses this network or client (HTTP 403 on the first "
           "requests). Wait, use another network or a proxy (HTTPS_PROXY), or set another "
           "PORTFOLIO_YF_USER_AGENT";
  }
  if (breaker_ == Breaker::kOpen) return breaker_text(now);
  return throttled_text(traffic, lane(traffic).next_send - now, "HTTP " + std::to_string(status));
}

json::Value Pacer::diagnostics() {
  std::lock_guard<std::mutex> lock(mu_);
  const double now = now_();
  json::Object kinds;
  for (std::size_t i = 0; i < kTrafficKinds; ++i) {
    Lane& l = lanes_[i];
    forget_stale(l, now);
    const auto count = [](std::uint64_t n) { return json::Value(static_cast<long long>(n)); };
    json::Value pace;  // null while the kind is not paced
    if (l.rate > 0) pace = l.rate;
    kinds.emplace_back(
        traffic_name(static_cast<Traffic>(i)),
        json::Object{{"requests", count(l.requests)},
                     {"statuses", json::Object{{"2xx", count(l.ok)},
                                               {"401", count(l.unauthorized)},
                                               {"404", count(l.not_found)},
                                               {"429", count(l.throttled)},
                                               {"5xx", count(l.server_error)},
                                               {"other", count(l.other)},
                                               {"transport", count(l.transport)}}},
                     {"longest429Streak", count(l.longest_streak)},
                     {"requestsBeforeFirst429",
                      l.before_first_429 ? count(*l.before_first_429) : json::Value()},
                     {"refusedUnsent", count(l.refused_unsent)},
                     {"pace", std::move(pace)},
                     {"backOff", l.next_send > now ? json::Value(std::ceil(l.next_send - now))
                                                   : json::Value(0.0)},
                     {"inFlightLimit", l.limit},
                     {"inFlight", l.in_flight}});
  }
  const char* state = breaker_ == Breaker::kClosed  ? "closed"
                      : breaker_ == Breaker::kOpen ? (now < open_until_ ? "open" : "probing")
                                                   : "probing";
  json::Object breaker{{"state", state}, {"openings", static_cast<long long>(openings_)}};
  if (breaker_ == Breaker::kOpen && now < open_until_) {
    breaker.emplace_back("secondsToRetry", std::ceil(open_until_ - now));
  }
  return json::Object{{"traffic", std::move(kinds)}, {"breaker", std::move(breaker)}};
}

Pacer::Snapshot Pacer::snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  Snapshot out;
  if (breaker_ == Breaker::kOpen) {
    out.breaker = now_() < open_until_ ? BreakerState::kOpen : BreakerState::kProbing;
  } else if (breaker_ == Breaker::kProbing) {
    out.breaker = BreakerState::kProbing;
  }
  for (std::size_t i = 0; i < kTrafficKinds; ++i) out.in_flight[i] = lanes_[i].in_flight;
  return out;
}

int Pacer::in_flight_limit(Traffic traffic) {
  std::lock_guard<std::mutex> lock(mu_);
  Lane& l = lane(traffic);
  forget_stale(l, now_());
  return l.limit;
}

int Pacer::in_flight_ceiling(Traffic traffic) {
  std::lock_guard<std::mutex> lock(mu_);
  Lane& l = lane(traffic);
  forget_stale(l, now_());
  return l.ceiling;
}

double Pacer::rate(Traffic traffic) {
  std::lock_guard<std::mutex> lock(mu_);
  Lane& l = lane(traffic);
  forget_stale(l, now_());
  return l.rate;
}

}  // namespace mds::yahoo
