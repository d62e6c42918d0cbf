// The headers a desktop browser sends with each kind of Yahoo request: Yahoo
// refuses clients that do not look like one.
#pragma once

#include <string>
#include <vector>

namespace mds::yahoo {

// The API (chart, quoteSummary, getcrumb).
inline const std::vector<std::string> kApiHeaders = {"Accept: */*",
                                                     "Accept-Language: en-US,en;q=0.9"};
// Web pages (the cookie host, the consent pages).
inline const std::vector<std::string> kPageHeaders = {
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language: en-US,en;q=0.9"};

}  // namespace mds::yahoo
