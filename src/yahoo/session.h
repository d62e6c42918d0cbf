// Yahoo's session cookie and crumb, which quoteSummary needs (the chart does
// not): fetched once per process, shared by all threads, refreshed once when
// Yahoo refuses them, and kept in the cache folder across restarts.
//
// Thread safety: YahooSession is safe for concurrent use. Only one thread
// fetches at a time; threads that ask meanwhile wait for its outcome and
// share it, success or failure.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "json/value.h"
#include "marketdata/clock.h"
#include "net/http.h"
#include "yahoo/session_file.h"

namespace mds::yahoo {

struct WalkStatuses;

using marketdata::Clock;

// The addresses the session is obtained from.
struct SessionUrls {
  std::string cookie;         // fc.yahoo.com: sets the cookie outside the EU
  std::string consent_start;  // a quote page: redirects EU visitors to the consent pages
  std::string crumb;          // getcrumb
  std::string origin;         // the Origin header of the crumb request
};

// A crumb and the generation it belongs to: every fetch starts a new one.
struct Crumb {
  std::string text;  // as Yahoo sent it; percent-encode it for a query
  std::uint64_t generation = 0;
};

// One answer of the walk to a crumb, as the connection check reports it.
struct TimedAnswer {
  long status = 0;
  std::string http_version;
  double seconds = 0;  // from sending the request to its answer
};

// What one walk to a crumb saw, for the connection check (--check).
struct SessionWalk {
  std::optional<TimedAnswer> cookie_page;  // the cookie host's answer
  std::optional<TimedAnswer> crumb;        // the crumb request's answer
  // What the consent pages needed: "not needed", "needed, accepted",
  // "needed, not completed", "walked, no session cookie set" or, before an
  // answer said, "not determined".
  std::string consent = "not determined";
  // The 5xx status when the walk failed with Yahoo answering nothing else
  // (an outage), else 0.
  long outage = 0;
};

// Performs `request` on `http`, noting in `answer`, when given, its status,
// protocol and time on `clock` (the walk's steps and the connection check's
// chart request are timed alike).
net::HttpResponse timed_perform(net::HttpClient& http, Clock& clock, const net::HttpRequest& request,
                                std::optional<TimedAnswer>* answer);

class YahooSession {
 public:
  YahooSession(net::HttpClient& http, SessionUrls urls, Clock& clock);

  // The folder where the session is kept between runs, and what the client
  // read from it at set-up (the file is read once per folder): its cookies
  // and crumb are taken on first need, unless its session cookie has expired
  // by then. A session obtained under another User-Agent than the one in use
  // is not used.
  void set_folder(const std::string& folder, SessionLoad saved);
  // What became of the saved session: "used", "none" or "not used: <why>".
  std::string saved_session_status();

  // The crumb in use, fetching cookie and crumb first when there is none.
  // Throws the fetch's Failure (FailureKind::RateLimit when Yahoo throttles;
  // HttpError "Yahoo Finance outage (HTTP <status>) while getting a session"
  // when the walk failed and every answer in it was a 5xx).
  Crumb current();

  // Replaces a crumb that Yahoo refused. Only the first caller holding the
  // refused `generation` fetches anew (cookies included); callers with the
  // same stale generation get the new crumb without another fetch. Nothing
  // when the refused crumb is itself a replacement fetched less than
  // kFailureKept ago: Yahoo refuses the crumbs it gives out now, and asking
  // again at once would only add crumb requests, which it throttles.
  std::optional<Crumb> refresh(std::uint64_t stale_generation);

  // Walks to a crumb as a fetch does (the cookie, the consent pages when
  // needed, the crumb), noting what it saw in `seen`, and returns the crumb
  // without keeping it: the connection check's walk. Throws as current().
  std::string walk(SessionWalk& seen) { return fetch(&seen); }

  const std::string& crumb_url() const { return urls_.crumb; }
  // Cookie and crumb fetches since start and their outcomes.
  json::Value diagnostics();

  // A throttled fetch is handed to every caller for this long before another
  // is tried: Yahoo throttles repeated crumb requests.
  static constexpr marketdata::Seconds kFailureKept{60};
  // Any other failed fetch (a 500, a connection that failed) only for this
  // long: enough for the callers waiting on it, short enough that a moment's
  // fault does not fail every profile for a minute.
  static constexpr marketdata::Seconds kOtherFailureKept{3};

 private:
  Crumb fetch_locked(std::unique_lock<std::mutex>& lock, bool clear_cookies);
  // Throws the last fetch's failure while it is recent.
  void throw_recent_failure_locked();
  void wait_for_fetch(std::unique_lock<std::mutex>& lock);
  bool load_saved_locked();
  void save_locked();
  // The walk to a crumb; `seen`, when given, notes its answers.
  std::string fetch(SessionWalk* seen = nullptr);
  enum class CookieHost { kCookieSet, kNoCookie, kUnresolved };
  CookieHost basic_cookie(SessionWalk* seen, WalkStatuses& statuses);

  net::HttpClient& http_;
  const SessionUrls urls_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable fetched_;
  std::string folder_;                      // guarded by mu_
  // The saved session until it is taken (or a newer one is in the jar).
  std::optional<SavedSession> saved_;       // guarded by mu_
  std::string saved_status_{kSessionNone};  // guarded by mu_
  std::string crumb_;                       // guarded by mu_; empty: none
  std::uint64_t generation_ = 0;            // guarded by mu_
  // The generation the last refresh fetched, and when.
  std::uint64_t refreshed_generation_ = 0;  // guarded by mu_
  double refreshed_at_ = 0;                 // guarded by mu_
  bool fetching_ = false;                   // guarded by mu_
  std::uint64_t fetches_ = 0;               // guarded by mu_; finished fetches
  // The last fetch's failure, kept as its kind and message: each caller
  // handed it throws a new Failure of the two (an exception that was no
  // Failure is kept as a Network failure).
  std::optional<std::pair<FailureKind, std::string>> last_failure_;  // guarded by mu_
  double last_failure_at_ = 0;                                         // guarded by mu_
  // Counters for diagnostics.
  std::uint64_t crumb_fetches_ = 0, crumb_failures_ = 0;   // guarded by mu_
  std::uint64_t cookie_requests_ = 0, consent_flows_ = 0;  // guarded by mu_
  std::uint64_t failures_handed_out_ = 0;                  // guarded by mu_
  std::uint64_t refreshes_declined_ = 0;                   // guarded by mu_
};

// The crumb of a getcrumb answer. Throws Failure(FailureKind::RateLimit) for 429 or a
// "Too Many Requests" body, the status failure for other non-2xx answers,
// and Failure(FailureKind::BadReply) for a body that is no crumb (empty, HTML, JSON,
// white space inside, longer than 32 characters).
std::string crumb_from(const net::HttpResponse& response);

// The failure to get a session cookie as it is reported: when the cookie
// host's name could not be resolved but the failure came after other hosts
// were reached, it says so, since ad-blocking DNS filters block fc.yahoo.com
// by name. Throttling and failures of the name service itself stay as they are.
Failure session_cookie_failure(const Failure& failure, bool cookie_host_unresolved,
                               std::string_view cookie_url);

}  // namespace mds::yahoo
