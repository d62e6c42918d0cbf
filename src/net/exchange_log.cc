#include "net/exchange_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include "net/address.h"

namespace mds::net {

ExchangeLog::ExchangeLog(const std::string& target) {
  if (target.empty()) return;
  if (target == "stderr") {
    out_ = stderr;
    return;
  }
  // Created with mode 0600 like the session file: the log names what was asked for.
  // O_NONBLOCK so that a FIFO without a reader fails at once instead of
  // holding up the start; writes block again once it is open.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out_ = ::fdopen(fd, "a");
  }
  if (out_ == nullptr) {
    // errno is open's or fdopen's; the category's text is safe in any thread, unlike strerror.
    problem_ = "cannot open log file '" + target + "': " + std::generic_category().message(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  owned_ = true;
}

ExchangeLog::~ExchangeLog() {
  if (owned_) std::fclose(out_);
}

void ExchangeLog::write(std::string_view method, std::string_view url, std::string_view what) {
  if (out_ == nullptr) return;
  const std::string address = shown_address(url);
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::lock_guard<std::mutex> lock(mu_);
  std::fprintf(out_, "%s.%03ldZ %.*s %.*s %.*s\n", stamp, millis, static_cast<int>(method.size()),
               method.data(), static_cast<int>(address.size()), address.data(),
               static_cast<int>(what.size()), what.data());
  std::fflush(out_);
}

}  // namespace mds::net
