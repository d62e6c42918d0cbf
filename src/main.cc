// marketdata-service: answers market-data requests, one JSON line each, on
// standard input and output.
#include <malloc.h>

#include <csignal>

#include "service/command_line.h"
#include "service/host_watch.h"
#include "service/loop.h"
#include "service/setup.h"

int main(int argc, char** argv) {
  // Arguments are for a person at a terminal (--version, --help, --check); a
  // host starts the service without any.
  if (argc > 1) return mds::service::command_line(argc, argv);
  // Blocks of 4 MB and more (a long request line, a big answer) go back to the
  // system when freed. Left to itself, glibc raises this threshold to the size
  // of the largest block freed, and the heap then keeps that much for good.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mds::service::warn_if_log_unusable();
  // A host that closes its end makes writes fail with EPIPE; the loop then ends quietly.
  std::signal(SIGPIPE, SIG_IGN);
  // A host that has gone away, even in the middle of a long request, ends the process at once.
  mds::service::exit_when_output_closed(1);
  return mds::service::run(0, 1, &mds::service::setup_client);
}
