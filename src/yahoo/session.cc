#include "yahoo/session.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "net/address.h"
#include "yahoo/headers.h"
#include "yahoo/reply.h"
#include "yahoo/session_consent.h"

namespace mds::yahoo {
namespace {

// Throws Failure(FailureKind::Unauthorized) when the jar holds no session
// cookie once the cookie host and the consent pages have been asked.
void require_session_cookie(net::HttpClient& http) {
  if (!has_session_cookie(http.cookies())) {
    throw Failure(FailureKind::Unauthorized,
                  "Yahoo Finance set no session cookie (neither fc.yahoo.com nor the consent pages)");
  }
}

}  // namespace

YahooSession::YahooSession(net::HttpClient& http, SessionUrls urls, Clock& clock)
    : http_(http), urls_(std::move(urls)), clock_(clock) {}

void YahooSession::set_folder(const std::string& folder, SessionLoad saved) {
  // A session obtained under another User-Agent (one set since) is not this
  // identity's: Yahoo expects the one that got the cookie.
  require_user_agent(saved, http_.user_agent());
  // The session is only stored here. Its cookies enter the jar when current() first finds no crumb
  // and no fetch under way.
  std::lock_guard<std::mutex> lock(mu_);
  folder_ = folder;
  saved_ = std::move(saved.session);
  saved_status_ = std::move(saved.status);
}

std::string YahooSession::saved_session_status() {
  std::lock_guard<std::mutex> lock(mu_);
  return saved_status_;
}

// Loops because the state may change during a wait: when a fetch ends, another thread may already
// have dropped that crumb to refresh it. After a successful load the next turn returns the loaded
// crumb.
Crumb YahooSession::current() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!crumb_.empty()) return {crumb_, generation_};
    if (fetching_) {
      wait_for_fetch(lock);
    } else if (!load_saved_locked()) {
      throw_recent_failure_locked();
      return fetch_locked(lock, false);
    }
  }
}

void YahooSession::throw_recent_failure_locked() {
  // A refusal of the client's own breaker sent nothing to Yahoo: the next
  // caller asks the breaker again, which knows when sending resumes.
  if (!last_failure_ || last_failure_->first == FailureKind::BreakerOpen) return;
  const marketdata::Seconds kept =
      last_failure_->first == FailureKind::RateLimit ? kFailureKept : kOtherFailureKept;
  if (marketdata::Seconds(clock_.monotonic() - last_failure_at_) < kept) {
    ++failures_handed_out_;
    throw Failure(last_failure_->first, last_failure_->second);
  }
}

std::optional<Crumb> YahooSession::refresh(std::uint64_t stale_generation) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (fetching_) {
      wait_for_fetch(lock);
    } else if (!crumb_.empty() && generation_ != stale_generation) {
      return Crumb{crumb_, generation_};  // another thread has refreshed already
    } else {
      if (!crumb_.empty() && refreshed_generation_ == generation_ &&
          marketdata::Seconds(clock_.monotonic() - refreshed_at_) < kFailureKept) {
        ++refreshes_declined_;
        return std::nullopt;
      }
      throw_recent_failure_locked();
      crumb_.clear();
      return fetch_locked(lock, true);
    }
  }
}

// Called with the mutex held and no fetch under way; returns or throws with it held again. The
// failure is stored rather than thrown at once, because the flag, the counters and the waiting
// threads must be dealt with first.
Crumb YahooSession::fetch_locked(std::unique_lock<std::mutex>& lock, bool clear_cookies) {
  fetching_ = true;
  // fetch() locks the same mutex for its counters, so calling it with the lock held would
  // deadlock.
  lock.unlock();
  std::string crumb;
  std::optional<std::pair<FailureKind, std::string>> failure;
  try {
    if (clear_cookies) http_.clear_cookies();
    crumb = fetch();
  } catch (const Failure& f) {
    failure.emplace(f.kind(), f.message());
  } catch (const std::exception& e) {
    failure.emplace(FailureKind::Network, e.what());
  }
  lock.lock();
  fetching_ = false;
  // Counts failed fetches too, since waiters watch this number to learn that a fetch has ended.
  ++fetches_;
  // A success stores an empty value here, which clears the earlier failure.
  last_failure_ = failure;
  last_failure_at_ = clock_.monotonic();
  if (failure) ++crumb_failures_;
  if (!failure) {
    crumb_ = std::move(crumb);
    ++generation_;
    if (clear_cookies) {
      refreshed_generation_ = generation_;
      refreshed_at_ = clock_.monotonic();
    }
    save_locked();
  }
  fetched_.notify_all();
  if (failure) throw Failure(failure->first, failure->second);
  return {crumb_, generation_};
}

void YahooSession::wait_for_fetch(std::unique_lock<std::mutex>& lock) {
  // Waiting on the count and not on `fetching_` lets a thread that wakes late notice that its
  // fetch ended, even if the next one has already begun.
  const std::uint64_t ticket = fetches_;
  fetched_.wait(lock, [&] { return fetches_ != ticket; });
  // Every thread that waited shares the outcome: a failed fetch is not
  // repeated at once by each of them (Yahoo throttles repeated crumb requests).
  if (crumb_.empty() && last_failure_) {
    ++failures_handed_out_;
    throw Failure(last_failure_->first, last_failure_->second);
  }
}

// Uses the saved session at most once: it is taken out of `saved_` before the expiry check, so an
// expired one is not tried again.
bool YahooSession::load_saved_locked() {
  if (!saved_) return false;
  SavedSession saved = std::move(*saved_);
  saved_.reset();
  // Read at set-up: its session cookie may have expired since.
  if (!drop_expired_cookies(saved, clock_.now())) {
    saved_status_ = SessionLoad::not_used("session cookie expired").status;
    return false;
  }
  for (const std::string& line : saved.cookies) http_.add_cookie(line);
  crumb_ = std::move(saved.crumb);
  ++generation_;
  return true;
}

void YahooSession::save_locked() {
  saved_.reset();  // what is in the jar now is newer than the file
  if (folder_.empty()) return;
  // A session that cannot be kept is fetched again by the next run; that is
  // no reason to fail this one.
  save_session(session_file_path(folder_), urls_.crumb,
               SavedSession{.crumb = crumb_, .cookies = http_.cookies(),
                            .user_agent = http_.user_agent()});
}

std::string YahooSession::fetch(SessionWalk* seen) {
  std::string referer = urls_.consent_start;
  WalkStatuses statuses;
  // A walk that Yahoo answered with nothing but server errors failed for
  // the outage, not for a missing cookie or a changed consent page.
  const auto throw_if_outage = [&] {
    if (const long status = statuses.outage()) {
      if (seen) {
        seen->outage = status;
        seen->consent = "not determined";  // the pages answered only with errors
      }
      throw Failure(FailureKind::HttpError,
                    "Yahoo Finance outage (HTTP " + std::to_string(status) + ") while getting a session");
    }
  };
  // A session cookie already in the jar needs no new one: only the crumb is asked for.
  CookieHost cookie_host = CookieHost::kCookieSet;
  if (!has_session_cookie(http_.cookies())) cookie_host = basic_cookie(seen, statuses);
  try {
    if (cookie_host != CookieHost::kCookieSet) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++consent_flows_;
      }
      // Unless the cookie host answered, nothing has said yet whether consent is needed.
      if (seen) seen->consent = seen->cookie_page ? "needed, not completed" : "not determined";
      referer = accept_consent(http_, urls_.consent_start, &statuses);
      if (seen) {
        seen->consent = has_session_cookie(http_.cookies()) ? "needed, accepted"
                                                            : "walked, no session cookie set";
      }
    } else if (seen) {
      seen->consent = "not needed";
    }
    if (!has_session_cookie(http_.cookies())) throw_if_outage();
    require_session_cookie(http_);
  } catch (const Failure& f) {
    throw session_cookie_failure(f, cookie_host == CookieHost::kUnresolved, urls_.cookie);
  }
  net::HttpRequest request{.url = urls_.crumb, .headers = kApiHeaders};
  request.headers.push_back("Origin: " + urls_.origin);
  request.headers.push_back("Referer: " + referer);
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++crumb_fetches_;
  }
  const net::HttpResponse response = timed_perform(http_, clock_, request, seen ? &seen->crumb : nullptr);
  statuses.note(response.status);
  if (reply_failure(response, "crumb", Expect::kText)) throw_if_outage();
  return crumb_from(response);
}

YahooSession::CookieHost YahooSession::basic_cookie(SessionWalk* seen, WalkStatuses& statuses) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++cookie_requests_;
  }
  try {
    const net::HttpResponse response =
        timed_perform(http_, clock_, {.url = urls_.cookie, .headers = kPageHeaders},
                      seen ? &seen->cookie_page : nullptr);
    statuses.note(response.status);
    // Any status is normal here (404 usually); only throttling matters.
    check_reply(response, "the cookie from fc.yahoo.com", Expect::kPage);
  } catch (const Failure& f) {
    if (is_throttling(f.kind())) throw;
    // The host is known to be blocked or down at times: the consent pages remain.
    return net::is_name_lookup_failure(f) ? CookieHost::kUnresolved : CookieHost::kNoCookie;
  }
  return has_session_cookie(http_.cookies()) ? CookieHost::kCookieSet : CookieHost::kNoCookie;
}

// `answer` is written only when a response arrives; if the request throws, it keeps its earlier
// value.
net::HttpResponse timed_perform(net::HttpClient& http, Clock& clock, const net::HttpRequest& request,
                                std::optional<TimedAnswer>* answer) {
  const double start = clock.monotonic();
  net::HttpResponse response = http.perform(request);
  if (answer) {
    *answer = TimedAnswer{.status = response.status, .http_version = response.http_version,
                          .seconds = clock.monotonic() - start};
  }
  return response;
}

// Tells whether a crumb is held, but not the crumb itself.
json::Value YahooSession::diagnostics() {
  std::lock_guard<std::mutex> lock(mu_);
  const auto count = [](std::uint64_t n) { return json::Value(static_cast<long long>(n)); };
  return json::Object{
      {"cookieRequests", count(cookie_requests_)},
      {"consentFlows", count(consent_flows_)},
      {"crumbRequests", count(crumb_fetches_)},
      {"failedFetches", count(crumb_failures_)},
      {"failuresHandedOut", count(failures_handed_out_)},
      {"refreshesDeclined", count(refreshes_declined_)},
      {"crumb", crumb_.empty() ? "none" : "held"},
      {"lastFailure", last_failure_ ? json::Value(last_failure_->second) : json::Value()}};
}

Failure session_cookie_failure(const Failure& failure, bool cookie_host_unresolved,
                               std::string_view cookie_url) {
  // The hint fits only when the cookie host alone failed to resolve. If the later failure is a
  // name lookup too, other hosts are affected as well, and the failure is returned unchanged.
  if (!cookie_host_unresolved || is_throttling(failure.kind()) ||
      net::is_name_lookup_failure(failure)) {
    return failure;
  }
  const std::string name = net::shown_host(cookie_url);
  return Failure(failure.kind(),
                 failure.message() + "; " + name +
                     " could not be resolved while other Yahoo hosts were: an ad-blocking DNS "
                     "filter (Pi-hole, AdGuard, NextDNS, a router's or a browser's) usually blocks "
                     "it; allow " + name + " there",
                 failure.network_cause());
}

std::string crumb_from(const net::HttpResponse& response) {
  check_reply(response, "crumb", Expect::kText);
  const std::string_view crumb = trim_space(response.body);
  if (!is_usable_crumb(crumb)) {
    throw Failure(FailureKind::BadReply,
                  "unusable crumb from Yahoo Finance: '" + body_excerpt(crumb, 60) + "'");
  }
  return std::string(crumb);
}

}  // namespace mds::yahoo
