// The Yahoo client's settings and where they come from: the environment.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace mds::yahoo {

// A current desktop Chrome: Yahoo answers 429 to clients whose User-Agent
// looks old or like a library.
inline constexpr const char* kDefaultUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/156.0.0.0 Safari/537.36";
// The second class of identity Yahoo has been seen to accept, tried once when
// the first answer to the browser one is a 429.
inline constexpr const char* kFallbackUserAgent = "Mozilla/5.0 (compatible; marketdata-service/1.0)";

// The range PORTFOLIO_YF_STALL_TIMEOUT and PORTFOLIO_YF_TRANSFER_TIMEOUT may
// take: a second to a day.
inline constexpr std::chrono::seconds kMinTimeout{1};
inline constexpr std::chrono::seconds kMaxTimeout{86400};

struct YahooConfig {
  // Replaces the scheme and host of every Yahoo address (for a mirror or a
  // local replay server); empty means the real Yahoo hosts.
  std::string base_url;
  std::string user_agent;
  bool user_agent_from_env = false;  // set by PORTFOLIO_YF_USER_AGENT: never replaced
  std::string log;                   // PORTFOLIO_YF_LOG: "stderr", a file, or empty
  std::chrono::seconds stall_timeout{30};
  std::chrono::seconds transfer_timeout{300};
  std::string ca_bundle;                // a PEM file of trusted roots; empty: the system's
  std::vector<std::string> connect_to;  // libcurl connect-to entries

  // From PORTFOLIO_YF_BASE_URL, PORTFOLIO_YF_USER_AGENT,
  // PORTFOLIO_YF_STALL_TIMEOUT, PORTFOLIO_YF_TRANSFER_TIMEOUT,
  // PORTFOLIO_YF_CA_BUNDLE and PORTFOLIO_YF_CONNECT_TO (entries separated by
  // commas); an empty variable is an unset one. Throws
  // Failure(FailureKind::Setup), with a text that names the variable, for
  // unusable values: a base URL that is not an http(s) address libcurl can
  // read; a stall or transfer time that is not a whole number of seconds
  // from kMinTimeout to kMaxTimeout (blanks around it ignored, a blank one
  // unset); a CA bundle that is not a regular file this user can read; a
  // connect-to entry of another form, or with a port that is not from 1 to
  // 65535.
  static YahooConfig from_env();
};

}  // namespace mds::yahoo
