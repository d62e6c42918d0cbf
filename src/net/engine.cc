// The network engine: its thread's loop over libcurl's multi handle, the
// queue that callers submit to, and the shared cookie jar.
#include "net/engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "net/address.h"
#include "net/engine_transfer.h"
#include "net/exchange_log.h"

namespace mds::net {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The wait before a request broken by the transport or a gateway is sent
// once more: long enough for a restarting front to take connections again.
constexpr std::chrono::milliseconds kRetryPause{300};
// The longest the engine sleeps in poll when nothing is due; submissions
// wake it at once.
constexpr std::chrono::milliseconds kIdlePoll{1000};
// Idle connections kept open: enough for the 20 profile workers and the 8
// chart requests of a download over plain HTTP/1.1, which cannot multiplex.
constexpr long kMaxConnections = 32;

// The origin ("https://host:port") of an https address; "" for plain http,
// whose connections carry one transfer at a time.
std::string multiplexed_origin(std::string_view url) {
  if (!url.starts_with("https://")) return "";
  return std::string(url.substr(0, url.find_first_of("/?#", 8)));
}

// A handle that only reaches the shared cookie jar.
template <typename F>
void with_jar(CURLSH* share, F&& f) {
  std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) throw Failure(FailureKind::Network, "cannot reach the cookie jar");
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, share);
  f(easy.get());
}

// The outcome of a transfer as the log shows it: status, size and HTTP
// version, or the failure.
std::string outcome_text(const Finished& finished) {
  if (finished.failure) return "failed: " + finished.failure->message();
  const HttpResponse& r = finished.response;
  std::string text = std::to_string(r.status) + " " + std::to_string(r.body.size()) + " B";
  if (!r.http_version.empty()) text += " HTTP/" + r.http_version;
  return text;
}

}  // namespace

void Inbox::put(Finished finished) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    finished_.push_back(std::move(finished));
  }
  ready_.notify_all();
}

Finished Inbox::take() {
  std::unique_lock<std::mutex> lock(mu_);
  ready_.wait(lock, [&] { return !finished_.empty(); });
  Finished out = std::move(finished_.front());
  finished_.pop_front();
  return out;
}

struct Engine::Impl {
  // One request from submission to its outcome.
  struct Job {
    HttpRequest request;
    std::size_t tag = 0;
    std::shared_ptr<Inbox> inbox;
    std::string origin;  // see multiplexed_origin()
    bool retried = false;
    bool other_identity = false;  // sent again with the fallback User-Agent
    bool hold_logged = false;     // the log says it waits for the gate
    SteadyClock::time_point due{};       // not sent before this
    SteadyClock::time_point sent_at{};   // when it was handed to libcurl
    std::unique_ptr<Transfer> transfer;  // while it runs
  };
  using JobPtr = std::unique_ptr<Job>;

  // The transfers running to one https origin. While the first of them is
  // still opening its connection, the others wait here rather than in
  // libcurl: libcurl 7.88 lets a transfer wait for a connection still in its
  // handshake (CURLOPT_PIPEWAIT) only until it has seen a connection to that
  // address multiplex. From then on (and with connect-to entries, all hosts
  // share one address) it passes over connections in their handshake, and
  // every transfer started meanwhile would open a connection of its own.
  struct Origin {
    std::size_t running = 0;
    bool connected = false;  // one of them has its connection
  };

  explicit Impl(HttpConfig config);
  ~Impl();

  void run();
  // Moves submissions and abandonments over to the engine thread's own
  // lists; false once the engine is stopping.
  bool take_submissions();
  void drop(const Inbox* inbox);
  // Sends every waiting request that is due, whose origin takes it and that
  // the gate lets through.
  void send_due();
  bool origin_takes(const Job& job) const;
  void start(JobPtr job);
  // Marks the origins of transfers that have their connection.
  void note_connections();
  // Hands out finished transfers, or puts them back to wait for their retry.
  void collect_finished();
  // Takes a transfer out of the multi handle and its origin's count.
  void remove(CURL* handle, Job& job);
  // The same for a transfer whose caller will not see its end; the gate is told.
  void abandon_running(CURL* handle, Job& job);
  int poll_timeout_ms() const;
  // Fails everything still waiting or running.
  void close_all();
  static void fail(Job& job, FailureKind kind, const std::string& message,
                   NetworkCause cause = NetworkCause::kNone);
  static void fail_closed(Job& job);

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  struct ShareDeleter {
    void operator()(CURLSH* s) const noexcept { curl_share_cleanup(s); }
  };
  struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
  };
  struct MultiDeleter {
    void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
  };

  // Writes one line about `job` to the log, with its time since it was sent.
  void note(const Job& job, const std::string& what);

  HttpConfig config;
  ExchangeLog log{config.log};
  // Declared in this order so that the multi handle, whose connections may
  // still hold on to the share, goes first.
  std::mutex share_locks[CURL_LOCK_DATA_LAST];  // one per kind of shared data
  std::unique_ptr<CURLSH, ShareDeleter> share;
  std::unique_ptr<curl_slist, SlistDeleter> connect_to;
  std::unique_ptr<CURLM, MultiDeleter> multi;

  // Where the first answer leaves the choice of User-Agent.
  enum class Identity { kUntried, kTryingFallback, kSettled };

  // Handles the first answers' verdict on the User-Agent: true when `job`
  // goes back to wait for a second try with the fallback one.
  bool try_other_identity(JobPtr& job, const Finished& finished);

  std::mutex mu;
  std::string user_agent;                         // guarded by mu
  std::string primary_user_agent;                 // guarded by mu
  bool user_agent_chosen = false;                 // guarded by mu; set_user_agent() was called
  std::string http_version;                       // guarded by mu; of the last answer
  std::vector<JobPtr> submitted;                  // guarded by mu
  std::vector<std::shared_ptr<Inbox>> abandoned;  // guarded by mu
  bool stopping = false;                          // guarded by mu

  // Engine thread only.
  std::vector<JobPtr> waiting;  // in the order they are to be sent
  std::unordered_map<CURL*, JobPtr> running;
  std::unordered_map<std::string, Origin> origins;  // those with transfers running
  Identity identity = Identity::kUntried;

  std::thread thread;  // last: it starts once everything above is set up
};

Engine::Impl::Impl(HttpConfig c) : config(std::move(c)), user_agent(config.user_agent) {
  if (config.fallback_user_agent.empty()) identity = Identity::kSettled;
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  share.reset(curl_share_init());
  multi.reset(curl_multi_init());
  if (!multi || !share) throw Failure(FailureKind::Network, "cannot start HTTP transfers");
  curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMaxConnections);
  // Connections and DNS answers live in the multi handle; the share holds
  // only the cookie jar, which other threads read and write too, and TLS
  // sessions, which libcurl would otherwise keep per easy handle.
  CURLSH* s = share.get();
  curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(s, CURLSHOPT_USERDATA, this);
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  for (const std::string& entry : config.connect_to) {
    curl_slist* grown = curl_slist_append(connect_to.get(), entry.c_str());
    if (grown == nullptr)
      throw Failure(FailureKind::Network, "out of memory for connect-to entries");
    connect_to.release();
    connect_to.reset(grown);
  }
  thread = std::thread([this] { run(); });
}

Engine::Impl::~Impl() {
  {
    std::lock_guard<std::mutex> lock(mu);
    stopping = true;
  }
  curl_multi_wakeup(multi.get());
  thread.join();
}

void Engine::Impl::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Impl*>(self)->share_locks[data].lock();
}

void Engine::Impl::unlock(CURL*, curl_lock_data data, void* self) {
  static_cast<Impl*>(self)->share_locks[data].unlock();
}

void Engine::Impl::run() {
  while (take_submissions()) {
    send_due();
    int still_running = 0;
    curl_multi_perform(multi.get(), &still_running);
    note_connections();
    collect_finished();
    curl_multi_poll(multi.get(), nullptr, 0, poll_timeout_ms(), nullptr);
  }
  close_all();
}

bool Engine::Impl::take_submissions() {
  std::vector<JobPtr> jobs;
  std::vector<std::shared_ptr<Inbox>> dropped;
  bool stop = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    jobs.swap(submitted);
    dropped.swap(abandoned);
    stop = stopping;
  }
  for (JobPtr& job : jobs) waiting.push_back(std::move(job));
  for (const auto& inbox : dropped) drop(inbox.get());
  return !stop;
}

void Engine::Impl::drop(const Inbox* inbox) {
  std::erase_if(waiting, [&](const JobPtr& job) { return job->inbox.get() == inbox; });
  for (auto it = running.begin(); it != running.end();) {
    if (it->second->inbox.get() == inbox) {
      abandon_running(it->first, *it->second);
      it = running.erase(it);
    } else {
      ++it;
    }
  }
}

void Engine::Impl::send_due() {
  const auto now = SteadyClock::now();
  for (auto it = waiting.begin(); it != waiting.end();) {
    Job& job = **it;
    if (job.due > now || !origin_takes(job)) {
      ++it;
      continue;
    }
    if (config.gate) {
      try {
        if (const auto hold = config.gate->hold(job.request); hold && hold->count() > 0) {
          job.due = now + std::chrono::ceil<std::chrono::milliseconds>(*hold);
          if (log.enabled() && !job.hold_logged) {
            job.hold_logged = true;
            note(job, "held " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   *hold).count()) + " ms by the pace");
          }
          ++it;
          continue;
        }
      } catch (const Failure& f) {  // the gate refuses: the request fails as it says
        if (log.enabled()) note(job, "not sent: " + f.message());
        fail(job, f.kind(), f.message());
        it = waiting.erase(it);
        continue;
      }
    }
    JobPtr sent = std::move(*it);
    it = waiting.erase(it);
    start(std::move(sent));
  }
}

bool Engine::Impl::origin_takes(const Job& job) const {
  if (job.origin.empty()) return true;
  const auto it = origins.find(job.origin);
  return it == origins.end() || it->second.connected;
}

void Engine::Impl::start(JobPtr job) {
  std::string agent;
  {
    std::lock_guard<std::mutex> lock(mu);
    agent = user_agent;
  }
  try {
    job->transfer = std::make_unique<Transfer>(
        job->request, TransferSetup{.config = config,
                                    .user_agent = agent,
                                    .share = share.get(),
                                    .connect_to = connect_to.get()});
  } catch (const Failure& f) {
    if (config.gate) config.gate->done(job->request, nullptr, false);
    fail(*job, f.kind(), f.message());
    return;
  }
  CURL* handle = job->transfer->handle();
  if (curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
    if (config.gate) config.gate->done(job->request, nullptr, false);
    fail(*job, FailureKind::Network, "cannot start an HTTP transfer");
    return;
  }
  if (!job->origin.empty()) ++origins[job->origin].running;
  job->sent_at = SteadyClock::now();
  job->hold_logged = false;
  running.emplace(handle, std::move(job));
}

void Engine::Impl::note_connections() {
  for (const auto& [handle, job] : running) {
    if (!job->origin.empty() && job->transfer->connected()) origins[job->origin].connected = true;
  }
}

void Engine::Impl::abandon_running(CURL* handle, Job& job) {
  remove(handle, job);
  if (config.gate) config.gate->done(job.request, nullptr, true);
}

void Engine::Impl::remove(CURL* handle, Job& job) {
  curl_multi_remove_handle(multi.get(), handle);
  if (job.origin.empty()) return;
  const auto it = origins.find(job.origin);
  if (it != origins.end() && --it->second.running == 0) origins.erase(it);
}

void Engine::Impl::collect_finished() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    const CURLcode code = msg->data.result;  // msg is invalid after the removal
    auto node = running.extract(msg->easy_handle);
    if (node.empty()) continue;
    JobPtr job = std::move(node.mapped());
    remove(node.key(), *job);
    if (!job->retried && job->transfer->worth_retrying(code)) {
      if (config.gate || log.enabled()) {
        Finished first = job->transfer->result(code);
        if (config.gate) {
          config.gate->done(job->request, first.failure ? nullptr : &first.response, false);
        }
        if (log.enabled()) note(*job, outcome_text(first) + "; sent again in 300 ms");
      }
      job->retried = true;
      job->transfer.reset();
      job->due = SteadyClock::now() + kRetryPause;
      waiting.push_back(std::move(job));
      continue;
    }
    Finished finished = job->transfer->result(code);
    finished.tag = job->tag;
    if (!finished.failure) {
      std::lock_guard<std::mutex> lock(mu);
      http_version = finished.response.http_version;
    }
    if (identity != Identity::kSettled && try_other_identity(job, finished)) continue;
    if (config.gate) {
      SendGate::Note note =
          config.gate->done(job->request, finished.failure ? nullptr : &finished.response, false);
      finished.response.refusal_note = std::move(note.text);
      finished.response.sending_stopped = note.stopped;
    }
    if (log.enabled()) note(*job, outcome_text(finished));
    job->inbox->put(std::move(finished));
  }
}

bool Engine::Impl::try_other_identity(JobPtr& job, const Finished& finished) {
  if (finished.failure) return false;  // no answer: no verdict either
  const bool throttled = finished.response.status == 429;
  if (identity == Identity::kUntried) {
    bool chosen = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      chosen = user_agent_chosen;
    }
    if (!throttled || chosen) {
      identity = Identity::kSettled;
      return false;
    }
    if (config.gate) config.gate->done(job->request, &finished.response, false);
    if (log.enabled()) note(*job, outcome_text(finished) + "; sent again with the fallback User-Agent");
    {
      std::lock_guard<std::mutex> lock(mu);
      primary_user_agent = user_agent;
      user_agent = config.fallback_user_agent;
    }
    identity = Identity::kTryingFallback;
    job->other_identity = true;
    job->transfer.reset();
    job->due = SteadyClock::now();
    waiting.insert(waiting.begin(), std::move(job));
    return true;
  }
  if (job->other_identity) {  // the fallback's own verdict
    identity = Identity::kSettled;
    if (throttled) {
      std::lock_guard<std::mutex> lock(mu);
      user_agent = primary_user_agent;
    }
  }
  return false;
}

void Engine::Impl::note(const Job& job, const std::string& what) {
  std::string text = what;
  if (job.sent_at != SteadyClock::time_point{}) {
    text += " (" + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      SteadyClock::now() - job.sent_at).count()) + " ms)";
  }
  log.write(job.request.post ? "POST" : "GET", job.request.url, text);
}

int Engine::Impl::poll_timeout_ms() const {
  auto wait = std::chrono::milliseconds(kIdlePoll);
  const auto now = SteadyClock::now();
  for (const JobPtr& job : waiting) {
    // One that waits for its origin is woken by the opening connection's
    // own activity.
    if (job->due > now || origin_takes(*job)) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(job->due - now));
    }
  }
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
}

void Engine::Impl::close_all() {
  {
    std::lock_guard<std::mutex> lock(mu);
    for (JobPtr& job : submitted) waiting.push_back(std::move(job));
    submitted.clear();
  }
  for (auto& [handle, job] : running) {
    abandon_running(handle, *job);
    waiting.push_back(std::move(job));
  }
  running.clear();
  for (JobPtr& job : waiting) fail_closed(*job);
  waiting.clear();
}

void Engine::Impl::fail_closed(Job& job) {
  fail(job, FailureKind::Network,
       "the HTTP client closed before an answer (" + shown_origin(job.request.url) + ")",
       NetworkCause::kOther);
}

void Engine::Impl::fail(Job& job, FailureKind kind, const std::string& message,
                        NetworkCause cause) {
  Finished finished;
  finished.tag = job.tag;
  finished.failure.emplace(kind, message, cause);
  job.inbox->put(std::move(finished));
}

Engine::Engine(HttpConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}

Engine::~Engine() = default;

void Engine::submit(const HttpRequest& request, std::size_t tag, std::shared_ptr<Inbox> inbox) {
  auto job = std::make_unique<Impl::Job>();
  job->request = request;
  job->tag = tag;
  job->inbox = std::move(inbox);
  job->origin = multiplexed_origin(request.url);
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->stopping) impl_->submitted.push_back(std::move(job));
  }
  if (job) return Impl::fail_closed(*job);  // too late: nobody would send it
  curl_multi_wakeup(impl_->multi.get());
}

void Engine::abandon(std::shared_ptr<Inbox> inbox) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->abandoned.push_back(std::move(inbox));
  }
  curl_multi_wakeup(impl_->multi.get());
}

void Engine::set_user_agent(const std::string& user_agent) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->user_agent = user_agent;
  impl_->user_agent_chosen = true;
}

std::string Engine::user_agent() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->user_agent;
}

std::string Engine::http_version() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->http_version;
}

bool Engine::log_enabled() const noexcept { return impl_->log.enabled(); }

std::uint64_t Engine::log_lines_dropped() const noexcept { return impl_->log.lines_dropped(); }

std::vector<std::string> Engine::cookies() {
  std::vector<std::string> out;
  with_jar(impl_->share.get(), [&](CURL* easy) {
    curl_slist* list = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) != CURLE_OK) return;
    for (curl_slist* item = list; item; item = item->next) out.emplace_back(item->data);
    curl_slist_free_all(list);
  });
  return out;
}

void Engine::add_cookie(const std::string& netscape_line) {
  with_jar(impl_->share.get(),
           [&](CURL* easy) { curl_easy_setopt(easy, CURLOPT_COOKIELIST, netscape_line.c_str()); });
}

void Engine::clear_cookies() {
  with_jar(impl_->share.get(),
           [](CURL* easy) { curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL"); });
}

}  // namespace mds::net
