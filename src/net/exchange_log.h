// The opt-in log of HTTP exchanges (PORTFOLIO_YF_LOG): one line per request
// that ends, is sent again or is held back, with the address without its
// user information and query (net/address.h), so that no password or
// crumb is ever written, and never a header or cookie.
//
// Thread safety: write() and lines_dropped() may be called from any thread
// at once. write() never waits for the output: the lines go through a
// bounded queue to a writer thread of the log's own, so that a standard
// error nobody reads never holds up the network engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace mds::net {

class ExchangeLog {
 public:
  // The most the queue holds, the line being written included; a line that
  // would go beyond either is dropped and counted.
  static constexpr std::size_t kMaxQueuedLines = 1000;
  static constexpr std::size_t kMaxQueuedBytes = 1 << 20;
  // How long the end of the log waits for its output to take what is queued.
  static constexpr std::chrono::milliseconds kExitFlush{500};

  // `target` is "stderr" or a file path (appended to, created with mode
  // 0600); empty: no log, and nothing is ever written. The file is opened
  // without following a symbolic link and without waiting, and kept only when
  // it is a regular file of the current user. One that cannot be opened or is
  // not such a file means no log, and problem() says why.
  explicit ExchangeLog(const std::string& target);
  // Writes what is still queued, for at most kExitFlush; lines a stalled
  // output has not taken by then are dropped. Never waits longer.
  ~ExchangeLog();
  ExchangeLog(const ExchangeLog&) = delete;
  ExchangeLog& operator=(const ExchangeLog&) = delete;

  bool enabled() const noexcept { return writer_ != nullptr; }
  // Why the file named is not used, e.g. "cannot open log file '/x/y.log':
  // No such file or directory" or "cannot open log file '/x/y.log': a
  // symbolic link"; empty when it is used, or none named.
  const std::string& problem() const noexcept { return problem_; }
  // Queues "<UTC time> <method> <shown_address(url)> <what>" and a line
  // feed, or drops it when the queue is full.
  void write(std::string_view method, std::string_view url, std::string_view what);
  // The lines dropped so far: for a full queue, or an output that failed them.
  std::uint64_t lines_dropped() const noexcept;

 private:
  struct Writer;
  std::shared_ptr<Writer> writer_;  // shared with the writer thread; null: no log
  std::thread thread_;
  std::string problem_;
};

}  // namespace mds::net
