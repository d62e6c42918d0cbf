// The exchange log: the checked opening of its file, the line format, and
// the queue and writer thread that keep its output off the caller's thread.
#include "net/exchange_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <system_error>

#include "base/io.h"
#include "net/address.h"

namespace mds::net {
namespace {

// Opens the log file, or returns -1 with `problem` saying why it is not used.
int open_log_file(const std::string& path, std::string& problem) {
  // Created with mode 0600 like the session file: the log names what was
  // asked for. O_NOFOLLOW, so that a link planted in a shared folder cannot
  // point the log at somebody else's file; O_NONBLOCK, so that a FIFO without
  // a reader fails at once instead of holding up the start.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  // errno texts come from the category, which is safe in any thread, unlike strerror.
  std::string why;
  struct stat st {};
  if (fd < 0) {
    const int error = errno;
    // O_NOFOLLOW refuses a symbolic link with ELOOP.
    const bool link = error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    why = link ? "a symbolic link" : error_text(error);
  } else if (::fstat(fd, &st) != 0) {
    why = error_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    // A FIFO or a device could stall the writer for good, and a writer's
    // FIFO is not the log's business.
    why = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by another user";
  }
  if (why.empty()) return fd;
  if (fd >= 0) ::close(fd);
  problem = "cannot open log file '" + path + "': " + why;
  return -1;
}

// `text` up to its first NUL byte, as the log has always shown texts.
std::string_view up_to_nul(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

// What the log and its writer thread share. The thread holds a share of its
// own, so that a writer left stuck at the end (see ~ExchangeLog) never
// touches freed memory.
struct ExchangeLog::Writer {
  Writer(int out, bool own) : fd(out), owned(own) {}
  ~Writer() {
    if (owned) ::close(fd);
  }
  // Queues `line`, or counts it dropped when the queue is full.
  void push(std::string line);
  // The writer thread: writes the queued lines in order, until it is told to
  // stop and nothing is left, or it is abandoned.
  void run();

  const int fd;
  const bool owned;  // closed with the writer; standard error is not
  std::atomic<std::uint64_t> dropped{0};

  std::mutex mu;
  std::condition_variable queued;     // a line was queued, or stop was set
  std::condition_variable finished;   // the thread has ended
  std::deque<std::string> lines;      // guarded by mu
  std::size_t held_lines = 0;         // guarded by mu; queued or being written
  std::size_t held_bytes = 0;         // guarded by mu; of those lines
  bool stop = false;                  // guarded by mu; nothing more is queued
  bool abandoned = false;             // guarded by mu; what is left is dropped
  bool ended = false;                 // guarded by mu
};

void ExchangeLog::Writer::push(std::string line) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (held_lines >= kMaxQueuedLines || held_bytes + line.size() > kMaxQueuedBytes) {
      dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    ++held_lines;
    held_bytes += line.size();
    lines.push_back(std::move(line));
  }
  queued.notify_one();
}

void ExchangeLog::Writer::run() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    queued.wait(lock, [&] { return !lines.empty() || stop; });
    if (lines.empty() || abandoned) break;
    const std::string line = std::move(lines.front());
    lines.pop_front();
    lock.unlock();
    // Waits as long as the output takes (a standard error its host made
    // non-blocking included); only the writer thread waits here.
    const bool written = write_all(fd, line.data(), line.size());
    lock.lock();
    --held_lines;
    held_bytes -= line.size();
    if (!written) dropped.fetch_add(1, std::memory_order_relaxed);
  }
  dropped.fetch_add(lines.size(), std::memory_order_relaxed);
  lines.clear();
  ended = true;
  finished.notify_all();
}

ExchangeLog::ExchangeLog(const std::string& target) {
  if (target.empty()) return;
  const bool own_file = target != "stderr";
  const int fd = own_file ? open_log_file(target, problem_) : STDERR_FILENO;
  if (fd < 0) return;
  auto writer = std::make_shared<Writer>(fd, own_file);
  try {
    thread_ = std::thread([writer] { writer->run(); });
  } catch (const std::system_error& e) {
    // No thread, no log: writing on the caller's thread is what must not happen.
    problem_ = "cannot start the exchange log: " + e.code().message();
    return;
  }
  writer_ = std::move(writer);
}

ExchangeLog::~ExchangeLog() {
  if (!writer_) return;
  std::unique_lock<std::mutex> lock(writer_->mu);
  writer_->stop = true;
  writer_->queued.notify_one();
  if (writer_->finished.wait_for(lock, kExitFlush, [&] { return writer_->ended; })) {
    lock.unlock();
    thread_.join();
    return;
  }
  // The output takes nothing (a pipe nobody reads): the thread may wait in
  // its write for good, and the process must still end. It is left to drop
  // what is queued once that write returns, if ever.
  writer_->abandoned = true;
  lock.unlock();
  thread_.detach();
}

void ExchangeLog::write(std::string_view method, std::string_view url, std::string_view what) {
  if (writer_ == nullptr) return;
  const std::string address = shown_address(url);
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  const std::size_t length = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(stamp + length, sizeof stamp - length, ".%03ldZ ", millis);
  std::string line = stamp;
  for (std::string_view part : {up_to_nul(method), up_to_nul(address), up_to_nul(what)}) {
    line += part;
    line += ' ';
  }
  line.back() = '\n';
  writer_->push(std::move(line));
}

std::uint64_t ExchangeLog::lines_dropped() const noexcept {
  return writer_ ? writer_->dropped.load(std::memory_order_relaxed) : 0;
}

}  // namespace mds::net
