#include "yahoo/config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/failure.h"
#include "base/text.h"

namespace mds::yahoo {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

YahooConfig YahooConfig::from_env() {
  YahooConfig config;
  config.base_url = env("PORTFOLIO_YF_BASE_URL");
  while (!config.base_url.empty() && config.base_url.back() == '/') config.base_url.pop_back();
  if (!config.base_url.empty() && config.base_url.rfind("http://", 0) != 0 &&
      config.base_url.rfind("https://", 0) != 0) {
    throw Failure(FailureKind::Setup, "PORTFOLIO_YF_BASE_URL must start with http:// or https://");
  }
  config.user_agent = env("PORTFOLIO_YF_USER_AGENT");
  config.user_agent_from_env = !config.user_agent.empty();
  config.log = env("PORTFOLIO_YF_LOG");
  if (config.user_agent.empty()) config.user_agent = kDefaultUserAgent;
  if (const std::string stall = env("PORTFOLIO_YF_STALL_TIMEOUT"); !stall.empty()) {
    char* end = nullptr;
    const long seconds = std::strtol(stall.c_str(), &end, 10);
    if (*end != '\0' || seconds < 1) {
      throw Failure(FailureKind::Setup, "PORTFOLIO_YF_STALL_TIMEOUT must be a whole number of seconds, "
                            "at least 1");
    }
    config.stall_timeout = std::chrono::seconds(seconds);
  }
  if (const std::string total = env("PORTFOLIO_YF_TRANSFER_TIMEOUT"); !total.empty()) {
    char* end = nullptr;
    errno = 0;
    const long seconds = std::strtol(total.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || seconds < 1 || seconds > 86400) {
      throw Failure(FailureKind::Setup, "PORTFOLIO_YF_TRANSFER_TIMEOUT must be a whole number of "
                                        "seconds from 1 to 86400");
    }
    config.transfer_timeout = std::chrono::seconds(seconds);
  }
  config.ca_bundle = env("PORTFOLIO_YF_CA_BUNDLE");
  if (!config.ca_bundle.empty() && ::access(config.ca_bundle.c_str(), R_OK) != 0) {
    throw Failure(FailureKind::Setup, "PORTFOLIO_YF_CA_BUNDLE names a file that cannot be read: '" +
                              config.ca_bundle + "'");
  }
  const std::string connect_to = env("PORTFOLIO_YF_CONNECT_TO");
  for (std::string_view part : split(connect_to, ',')) {
    const std::string entry(trim_space(part));
    if (entry.empty()) continue;
    if (std::count(entry.begin(), entry.end(), ':') < 3) {
      throw Failure(FailureKind::Setup, "PORTFOLIO_YF_CONNECT_TO entries must read "
                                        "HOST:PORT:CONNECT-HOST:CONNECT-PORT, not '" + entry + "'");
    }
    config.connect_to.push_back(entry);
  }
  return config;
}

}  // namespace mds::yahoo
