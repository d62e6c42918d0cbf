// marketdata-service: answers market-data requests, one JSON line each, on
// standard input and output.
#include <csignal>

#include "service/command_line.h"
#include "service/host_watch.h"
#include "service/loop.h"
#include "service/setup.h"

int main(int argc, char** argv) {
  // Arguments are for a person at a terminal (--version, --help, --check); a
  // host starts the service without any.
  if (argc > 1) return mds::service::command_line(argc, argv);
  mds::service::warn_if_log_unusable();
  // A host that closes its end makes writes fail with EPIPE; the loop then ends quietly.
  std::signal(SIGPIPE, SIG_IGN);
  // A host that has gone away, even in the middle of a long request, ends the process at once.
  mds::service::exit_when_output_closed(1);
  return mds::service::run(0, 1, &mds::service::setup_client);
}
