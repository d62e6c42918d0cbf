#include "base/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mds {
namespace {

// Waits until `fd` is ready for `events` (a descriptor that the host made
// non-blocking); false when even waiting fails, errno then saying why.
bool wait_for(int fd, short events) noexcept {
  pollfd watched{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    if (::poll(&watched, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

bool would_block(int error) noexcept { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

bool write_all(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (would_block(errno) && wait_for(fd, POLLOUT)) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

ssize_t read_some(int fd, char* data, std::size_t size) noexcept {
  for (;;) {
    const ssize_t n = ::read(fd, data, size);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (would_block(errno) && wait_for(fd, POLLIN)) continue;
    return -1;
  }
}

std::string error_text(int error) { return std::generic_category().message(error); }

}  // namespace mds
