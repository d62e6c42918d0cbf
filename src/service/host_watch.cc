#include "service/host_watch.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace mds::service {

void exit_when_output_closed(int out_fd) {
  std::thread([out_fd] {
    // No events asked for: poll reports only an error (a pipe without
    // reader), a hang-up, or a descriptor that is not open.
    pollfd watched{.fd = out_fd, .events = 0, .revents = 0};
    for (;;) {
      if (::poll(&watched, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched.revents & POLLNVAL) return;  // no output to watch
      // _exit, not exit: no destructors or exit handlers run while other
      // threads are still at work.
      if (watched.revents & (POLLERR | POLLHUP)) ::_exit(0);
    }
  }).detach();
}

}  // namespace mds::service
