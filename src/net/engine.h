// The network engine behind HttpClient: one thread that owns one libcurl
// multi handle and runs every transfer of the session on it, and the inboxes
// in which callers wait for their answers.
//
// Thread safety: submit(), abandon() and the cookie calls may come from any
// thread at once; everything libcurl does for a transfer happens on the
// engine thread. An Inbox is safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "net/types.h"

namespace mds::net {

// Where the engine leaves the finished requests of one caller (a perform()
// or an HttpMulti), in the order they finished.
class Inbox {
 public:
  void put(Finished finished);
  // Waits for the next finished request and takes it.
  Finished take();

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Finished> finished_;  // guarded by mu_
};

class Engine {
 public:
  // Sets up the multi handle and the shared cookie jar and starts the thread.
  // Throws Failure(FailureKind::Network) when libcurl cannot be set up.
  explicit Engine(HttpConfig config);
  // Fails every request still waiting or running, then joins the thread.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Queues `request`; its outcome goes to `inbox` under `tag`.
  void submit(const HttpRequest& request, std::size_t tag, std::shared_ptr<Inbox> inbox);
  // Drops the requests of `inbox` that have not finished: nobody waits for
  // them any more.
  void abandon(std::shared_ptr<Inbox> inbox);

  // The identity and the last HTTP version, as HttpClient offers them.
  void set_user_agent(const std::string& user_agent);
  std::string user_agent() const;
  std::string http_version() const;
  // The exchange log's facts, as HttpClient offers them.
  bool log_enabled() const noexcept;
  std::uint64_t log_lines_dropped() const noexcept;

  // The shared cookie jar, as HttpClient offers it.
  std::vector<std::string> cookies();
  void add_cookie(const std::string& netscape_line);
  void clear_cookies();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mds::net
