#include "yahoo/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/failure.h"
#include "base/text.h"
#include "net/address.h"
#include "net/http.h"

namespace mds::yahoo {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// `text` as a whole number in [low, high]: digits only, nothing when it is
// anything else, overflows, or lies outside the range.
std::optional<std::int64_t> number_in(std::string_view text, std::int64_t low, std::int64_t high) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < low || n > high) {
    return std::nullopt;
  }
  return n;
}

// A time in whole seconds from variable `name`, from kMinTimeout to
// kMaxTimeout: blanks around the number are ignored, and a blank value is
// `fallback`.
std::chrono::seconds seconds_from(const char* name, std::chrono::seconds fallback) {
  const std::string value = env(name);
  const std::string_view text = trim_space(value);
  if (text.empty()) return fallback;
  const std::optional<std::int64_t> seconds = number_in(text, kMinTimeout.count(), kMaxTimeout.count());
  if (!seconds) {
    throw Failure(FailureKind::Setup, std::string(name) + " must be a whole number of seconds from " +
                                          std::to_string(kMinTimeout.count()) + " to " +
                                          std::to_string(kMaxTimeout.count()) + " (a day), not '" +
                                          value + "'");
  }
  return std::chrono::seconds(*seconds);
}

// What a file that is not a regular one is, as the texts name it.
std::string file_type_name(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Refuses a CA bundle that is not a regular file this user can read. It is
// opened without waiting (a FIFO would block its reader) and looked at
// through the open descriptor, so what is checked is what was opened.
void check_ca_bundle(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const std::string reason = std::generic_category().message(errno);
    throw Failure(FailureKind::Setup, "PORTFOLIO_YF_CA_BUNDLE names a file that cannot be read: '" +
                                          path + "' (" + reason + ")");
  }
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (known && !S_ISREG(st.st_mode)) {
    throw Failure(FailureKind::Setup, "PORTFOLIO_YF_CA_BUNDLE must name a regular file, not " +
                                          file_type_name(st.st_mode) + ": '" + path + "'");
  }
}

// The two port fields of a connect-to entry HOST:PORT:CONNECT-HOST:CONNECT-PORT,
// where either host may be an IPv6 literal in brackets; nothing when the
// entry is not of that form.
std::optional<std::pair<std::string_view, std::string_view>> connect_to_ports(std::string_view entry) {
  // The end of a host field starting at `at`: its closing bracket's next
  // character, or the next ':'.
  const auto host_end = [&entry](std::size_t at) {
    if (at < entry.size() && entry[at] == '[') {
      const std::size_t close = entry.find(']', at);
      return close == std::string_view::npos ? close : close + 1;
    }
    return entry.find(':', at);
  };
  const std::size_t host = host_end(0);
  if (host == std::string_view::npos || host >= entry.size() || entry[host] != ':') return std::nullopt;
  const std::size_t port_end = entry.find(':', host + 1);
  if (port_end == std::string_view::npos) return std::nullopt;
  const std::size_t connect_host = host_end(port_end + 1);
  if (connect_host == std::string_view::npos || connect_host >= entry.size() ||
      entry[connect_host] != ':') {
    return std::nullopt;
  }
  return std::pair(entry.substr(host + 1, port_end - host - 1), entry.substr(connect_host + 1));
}

// An entry of PORTFOLIO_YF_CONNECT_TO, checked: its form, and ports (either
// may be empty, as libcurl allows) from 1 to 65535.
void check_connect_to(const std::string& entry) {
  const auto ports = connect_to_ports(entry);
  if (!ports) {
    throw Failure(FailureKind::Setup, "PORTFOLIO_YF_CONNECT_TO entries must read "
                                      "HOST:PORT:CONNECT-HOST:CONNECT-PORT, not '" + entry + "'");
  }
  for (std::string_view port : {ports->first, ports->second}) {
    if (!port.empty() && !number_in(port, 1, 65535)) {
      throw Failure(FailureKind::Setup,
                    "PORTFOLIO_YF_CONNECT_TO ports must be whole numbers from 1 to 65535, not '" +
                        std::string(port) + "' in '" + entry + "'");
    }
  }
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
  // Every address is the base URL and a path: one the transfer cannot read
  // is refused here, as a setting, not as a failure of each request.
  if (!config.base_url.empty() && !net::is_well_formed_url(config.base_url + "/")) {
    throw Failure(FailureKind::Setup, "PORTFOLIO_YF_BASE_URL is not a well-formed address: '" +
                                          net::without_user_info(config.base_url) + "'");
  }
  config.user_agent = env("PORTFOLIO_YF_USER_AGENT");
  config.user_agent_from_env = !config.user_agent.empty();
  config.log = env("PORTFOLIO_YF_LOG");
  if (config.user_agent.empty()) config.user_agent = kDefaultUserAgent;
  config.stall_timeout =
      seconds_from("PORTFOLIO_YF_STALL_TIMEOUT", config.stall_timeout);
  config.transfer_timeout =
      seconds_from("PORTFOLIO_YF_TRANSFER_TIMEOUT", config.transfer_timeout);
  config.ca_bundle = env("PORTFOLIO_YF_CA_BUNDLE");
  if (!config.ca_bundle.empty()) check_ca_bundle(config.ca_bundle);
  const std::string connect_to = env("PORTFOLIO_YF_CONNECT_TO");
  for (std::string_view part : split(connect_to, ',')) {
    const std::string entry(trim_space(part));
    if (entry.empty()) continue;
    check_connect_to(entry);
    config.connect_to.push_back(entry);
  }
  return config;
}

}  // namespace mds::yahoo
