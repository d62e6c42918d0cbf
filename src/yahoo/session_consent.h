// Yahoo's consent pages, which EU visitors must pass before they get a
// session cookie: recognising their addresses, accepting their form, and
// walking the whole flow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace mds::yahoo {

// The statuses Yahoo answered a walk to a session with, to tell an outage
// (every answer a 5xx) from pages that answered but set no cookie.
struct WalkStatuses {
  long server_error = 0;  // the last 5xx status answered, 0 when none
  bool other = false;     // some answer was not a 5xx

  void note(long status) noexcept {
    if (status >= 500 && status < 600) {
      server_error = status;
    } else {
      other = true;
    }
  }
  // The 5xx status when every answer so far was one, else 0.
  long outage() const noexcept { return other ? 0 : server_error; }
};

// Walks the consent flow from `start` (a quote page that redirects EU
// visitors to the consent pages): redirects that belong to the flow are
// followed by hand, the consent form is accepted, at most a few requests.
// The cookies land in `http`'s jar; each answer's status is noted in
// `statuses` when given. Returns the last quote page reached, the Referer of
// the crumb request. Throws Failure(kRateLimit) when Yahoo throttles and the
// transport's failures.
std::string accept_consent(net::HttpClient& http, const std::string& start,
                           WalkStatuses* statuses = nullptr);

// Whether a redirect to `url` belongs to the consent pages: the guce and
// consent hosts and paths, or a quote page carrying the consent flow's
// counters (guccounter, _guc_consent_skip).
bool is_consent_hop(std::string_view url);

// The body that accepts the consent form on `html` (its hidden fields plus
// agree=agree twice), or nullopt when the page holds no consent form.
std::optional<std::string> consent_form(std::string_view html);

}  // namespace mds::yahoo
