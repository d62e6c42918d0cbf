// The timed requests of the connection check (--check), made with a
// client's own requests and steps: the chart request that `quote` sends, and
// the walk to a crumb (cookie, consent pages, crumb) of the client's session.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/failure.h"
#include "yahoo/client.h"

namespace mds::yahoo {

// One probe's outcome: the HTTP facts of the answer it reports (if any), the
// status its failure came with (0 when none), and its failure.
struct ProbeOutcome {
  bool answered = false;
  std::string http_version;
  long status = 0;
  std::chrono::milliseconds latency{0};
  long failed_status = 0;
  std::optional<Failure> failure;
};

class ConnectionProbe {
 public:
  explicit ConnectionProbe(YahooClient& client) : client_(client) {}

  // The chart of `symbol` as `quote` asks for it, read and decoded.
  ProbeOutcome chart(const std::string& symbol);
  // The walk to a crumb; the crumb is checked, never kept or shown. The
  // outcome's HTTP facts are the crumb request's, else those of the cookie
  // page when nothing came further. `consent` says what the consent pages
  // needed.
  ProbeOutcome session(std::string& consent);
  // The address of Yahoo's API the requests go to (for the proxy in use).
  std::string api_address() const;

 private:
  YahooClient& client_;
};

}  // namespace mds::yahoo
