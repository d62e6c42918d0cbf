#include "yahoo/pacing.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "base/failure.h"

namespace mds::yahoo {
namespace {

// How far back the answers that set a first pace are counted.
constexpr double kRateWindow = 60;
// The first pace is the answers of the last minute over the time they took,
// taken as at least this long: a burst says little about the rate behind it.
constexpr double kShortestSpan = 20;
// The first pace is never slower than this (requests per second): a pace
// learned from a handful of answers is a guess, and a second signal slows it.
constexpr double kSlowestFirstRate = 0.2;
// What a later signal multiplies the pace by.
constexpr double kDecrease = 0.6;
// After a slow-down, this many answers double the pace again.
constexpr double kAnswersToDouble = 25;
// A pace not needed for this long (no signal) is dropped.
constexpr double kForgetAfter = 600;
// A paced kind whose pace grows beyond this is no longer paced.
constexpr double kFastestRate = 50;
// The in-flight limit of a kind that has sent nothing yet when another kind
// is throttled: Yahoo blocks an address across endpoints.
constexpr int kCarefulStart = 4;

std::string whole_seconds(double s) { return std::to_string(static_cast<long long>(std::ceil(s))); }

}  // namespace

Traffic traffic_of(std::string_view url) {
  if (url.find("/v8/finance/chart/") != std::string_view::npos) return Traffic::kChart;
  if (url.find("/finance/quoteSummary/") != std::string_view::npos) return Traffic::kSummary;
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
  }
  return "?";
}

Pacer::Pacer(Now now, Wall wall) : now_(std::move(now)), wall_(std::move(wall)) {}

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
  if (l.rate > 0 && now - l.last_signal > kForgetAfter) {
    l.rate = 0;
    l.limit = kMaxInFlight;
    l.held_back = false;
  }
  if (l.in_flight >= l.limit) return marketdata::Seconds(kRecheck);
  if (now < l.next_send) return marketdata::Seconds(l.next_send - now);
  if (probe) probe_sent_ = true;
  ++l.in_flight;
  ++l.requests;
  if (l.rate > 0) l.next_send = now + 1 / l.rate;
  tickets_[&request] = Ticket{traffic, ++seq_, probe};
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
    if (ticket.probe) close_breaker();
    // A server error says nothing about the pace Yahoo accepts.
    if (status >= 500) return {};
    answered_ever_ = true;
    signals_ = 0;
    speed_up(l, now);
    return {};
  }
  if (status == 429) ++l.throttled;
  else ++l.other;
  l.longest_streak = std::max(l.longest_streak, ++l.streak);
  if (!l.before_first_429 && status == 429) l.before_first_429 = l.requests - 1;
  if (ticket.probe) {
    refused_ = cool_down_ + 1 >= kCoolDowns.size();
    cool_down_ = std::min(cool_down_ + 1, kCoolDowns.size() - 1);
    open_breaker(now);
  } else {
    if (ticket.seq > wave_end_) {  // a new signal, not one more of the same wave
      wave_end_ = seq_;
      slow_down(l, now);
      if (signals_ == 0 || now - first_signal_ > kSignalWindow) {
        signals_ = 0;
        first_signal_ = now;
      }
      if (++signals_ >= kSignalsToOpen && breaker_ == Breaker::kClosed) open_breaker(now);
    }
    if (answer->retry_after) {
      l.next_send = std::max(l.next_send, now + std::min(*answer->retry_after, kLongestRetryAfter));
    }
  }
  return Note{.text = refusal_note(ticket.traffic, now, status),
              .stopped = breaker_ == Breaker::kOpen && now < open_until_};
}

void Pacer::slow_down(Lane& l, double now) {
  while (!l.answered.empty() && now - l.answered.front() > kRateWindow) l.answered.pop_front();
  l.limit = std::max(1, std::min(l.limit, l.in_flight + 1) / 2);
  l.held_back = true;
  l.last_signal = now;
  if (l.rate > 0 && l.answers_since_signal == 0) {
    // Throttled again before a single answer: the pace guessed from a burst
    // was too fast; the answers of the whole last minute are the safe rate.
    const double per_minute = static_cast<double>(l.answered.size()) / kRateWindow;
    l.rate = std::max(std::min(l.rate * kDecrease, per_minute), kSlowestRate);
  } else if (l.rate > 0) {
    l.rate = std::max(l.rate * kDecrease, kSlowestRate);
  } else if (!l.answered.empty()) {
    // The first pace. Refused before anything was let through, there is no
    // pace to learn from (the breaker deals with a refusal that goes on).
    const double span = std::max(kShortestSpan, now - l.answered.front());
    l.rate = std::max(static_cast<double>(l.answered.size()) / span, kSlowestFirstRate);
  }
  l.answers_since_signal = 0;
  if (l.rate > 0) {
    l.step = l.rate / kAnswersToDouble;
    l.next_send = now + 1 / l.rate;
  }
  for (Lane& other : lanes_) {
    if (other.requests == 0) {
      other.limit = std::min(other.limit, kCarefulStart);
      other.held_back = true;
    }
  }
}

void Pacer::speed_up(Lane& l, double now) {
  ++l.answers_since_signal;
  l.answered.push_back(now);
  while (now - l.answered.front() > kRateWindow) l.answered.pop_front();
  // A kind held back (throttled, or started carefully) regains one request in
  // flight per round of answers; the others one per answer.
  if (l.limit < kMaxInFlight && (!l.held_back || ++l.answers_to_grow >= l.limit)) {
    ++l.limit;
    l.answers_to_grow = 0;
  }
  if (l.rate > 0) {
    l.rate += l.step;
    if (l.rate > kFastestRate) l.rate = 0;
  }
}

void Pacer::open_breaker(double now) {
  breaker_ = Breaker::kOpen;
  probe_sent_ = false;
  open_until_ = now + kCoolDowns[cool_down_];
  ++openings_;
  signals_ = 0;
}

void Pacer::close_breaker() {
  breaker_ = Breaker::kClosed;
  probe_sent_ = false;
  cool_down_ = 0;
  refused_ = false;
}

std::string Pacer::breaker_text(double now) const {
  const std::time_t at = wall_() + static_cast<std::time_t>(std::ceil(open_until_ - now));
  std::tm utc{};
  gmtime_r(&at, &utc);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &utc);
  std::string text = "Too Many Requests: Yahoo Finance ";
  text += refused_ ? "still refuses this network or client after the longest cool-down"
                   : "throttled the last requests one after another";
  text += "; nothing is sent to Yahoo until " + std::string(clock) + " UTC (in " +
          whole_seconds(open_until_ - now) + " s)";
  if (refused_) {
    text += ". Wait, use another network or a proxy (HTTPS_PROXY), or set another "
            "PORTFOLIO_YF_USER_AGENT";
  }
  return text;
}

std::string Pacer::refusal_note(Traffic traffic, double now, long status) {
  if (!answered_ever_) {
    return std::string(status == 429 ? "Too Many Requests: " : "Forbidden: ") +
           "Yahoo Finance refuses this network or client (HTTP " + std::to_string(status) +
           " on the first requests). Wait, use another network or a proxy (HTTPS_PROXY), or "
           "set another PORTFOLIO_YF_USER_AGENT";
  }
  if (breaker_ == Breaker::kOpen) return breaker_text(now);
  std::string text =
      "Too Many Requests: Yahoo Finance is throttling requests (HTTP " + std::to_string(status) + ")";
  const double wait = lane(traffic).next_send - now;
  if (wait >= 0.5) {
    text += "; the next " + std::string(traffic_name(traffic)) + " request goes in " +
            whole_seconds(wait) + " s";
  }
  return text;
}

json::Value Pacer::diagnostics() {
  std::lock_guard<std::mutex> lock(mu_);
  const double now = now_();
  json::Object kinds;
  for (std::size_t i = 0; i < kTrafficKinds; ++i) {
    const Lane& l = lanes_[i];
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
                     {"pace", std::move(pace)},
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
  return lane(traffic).limit;
}

double Pacer::rate(Traffic traffic) {
  std::lock_guard<std::mutex> lock(mu_);
  return lane(traffic).rate;
}

}  // namespace mds::yahoo
