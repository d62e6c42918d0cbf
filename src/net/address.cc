/*
 * Cuts addresses down to the parts that texts may show, and works out from the environment which
 * proxy applies to one. The text functions share one path: the address is first split into scheme
 * and remainder with the user information dropped, then cut further and copied into a new string.
 * They search for separators without validating, so a malformed address still gives some text. The
 * proxy choice picks a variable first, then checks the exemption list against the host as libcurl
 * parses it, not as the text functions do. The environment is read anew on each call.
 */
#include "net/address.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "base/text.h"

namespace mds::net {
namespace {

// A URL taken apart as far as the texts need: its scheme (empty when it has
// none) and what follows its user information.
struct Parts {
  // Both views point into the text given to parts_of(), which must outlive them.
  std::string_view scheme;
  std::string_view rest;  // host, port, path, query, fragment
};

bool is_scheme(std::string_view text) {
  if (text.empty() || !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    return false;
  }
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Parts parts_of(std::string_view url) {
  Parts parts;
  std::size_t start = 0;
  if (const std::size_t sep = url.find("://");
      sep != std::string_view::npos && is_scheme(url.substr(0, sep))) {
    parts.scheme = url.substr(0, sep);
    start = sep + 3;
  }
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos && at >= start) {
    start = at + 1;
  }
  parts.rest = url.substr(start);
  return parts;
}

std::string with_scheme(std::string_view scheme, std::string_view rest) {
  if (scheme.empty()) return std::string(rest);
  return std::string(scheme) + "://" + std::string(rest);
}

// The host (IPv6 literals in their brackets) and the port of an authority.
std::pair<std::string_view, std::string_view> host_and_port(std::string_view authority) {
  std::size_t colon = std::string_view::npos;
  // The colons inside an IPv6 literal are not port separators, so only one right after the ']'
  // counts: "[::1]:8080" gives "[::1]" and "8080", while "[::1]" has no port.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close != std::string_view::npos && close + 1 < authority.size() &&
        authority[close + 1] == ':') {
      colon = close + 1;
    }
  } else {
    colon = authority.rfind(':');
  }
  if (colon == std::string_view::npos) return {authority, {}};
  return {authority.substr(0, colon), authority.substr(colon + 1)};
}

std::string_view authority_of(const Parts& parts) {
  return parts.rest.substr(0, parts.rest.find_first_of("/?#"));
}

}  // namespace

std::string without_user_info(std::string_view url) {
  const Parts parts = parts_of(url);
  return with_scheme(parts.scheme, parts.rest);
}

std::string shown_address(std::string_view url) {
  const Parts parts = parts_of(url);
  return with_scheme(parts.scheme, parts.rest.substr(0, parts.rest.find_first_of("?#")));
}

std::string shown_origin(std::string_view url, bool scheme_port) {
  const Parts parts = parts_of(url);
  const auto [host, port] = host_and_port(authority_of(parts));
  std::string text = with_scheme(parts.scheme, host);
  if (!port.empty()) return text + ":" + std::string(port);
  if (scheme_port) {
    const std::string scheme = ascii_lower(parts.scheme);
    if (scheme == "http") text += ":80";
    if (scheme == "https") text += ":443";
  }
  return text;
}

std::string shown_host(std::string_view url) {
  return std::string(host_and_port(authority_of(parts_of(url))).first);
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

bool is_in_domain(std::string_view host, std::string_view domain) {
  // The longer-than test keeps the index in range, and the '.' test demands a whole label: in
  // "notyahoo.com" the character before "yahoo.com" is 't'.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

std::optional<std::pair<std::string, std::string>> proxy_variable(std::string_view url) {
  static constexpr const char* kForHttps[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  static constexpr const char* kForHttp[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
  const bool https = url.starts_with("https://");
  // The spans give the two arrays, of different lengths, one type for the conditional. Order is
  // precedence, and an empty variable is passed over like an unset one.
  for (const char* name : https ? std::span<const char* const>(kForHttps)
                                : std::span<const char* const>(kForHttp)) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return std::pair<std::string, std::string>(name, value);
  }
  return std::nullopt;
}

namespace {

// The host libcurl reads in `url` (IPv6 literals without their brackets);
// empty when it cannot read one.
std::string url_host(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return "";
  }
  // The copy must come before curl_free(), because without_brackets() returns a view into
  // libcurl's buffer. The brackets go because inet_pton() does not accept them.
  std::string out(without_brackets(host));
  curl_free(host);
  return out;
}

}  // namespace

namespace {

// Whether `entry` of a no_proxy list ("10.0.0.0/8", "::1") holds the IP
// address `host` of `family`; a network without its length is the address alone.
bool covers_address(std::string_view entry, std::string_view host, int family) {
  const std::size_t slash = entry.find('/');
  const std::string network(entry.substr(0, slash));
  const int width = family == AF_INET ? 32 : 128;
  int bits = width;
  if (slash != std::string_view::npos) {
    const std::string length(entry.substr(slash + 1));
    char* end = nullptr;
    const long n = std::strtol(length.c_str(), &end, 10);
    if (length.empty() || *end != '\0' || n < 0 || n > width) return false;
    if (n > 0) bits = static_cast<int>(n);
  }
  unsigned char a[16], b[16];
  // An entry of the other family, or a host name, does not parse here and so covers nothing.
  if (inet_pton(family, network.c_str(), a) != 1 ||
      inet_pton(family, std::string(host).c_str(), b) != 1) {
    return false;
  }
  const int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  // Besides being the full answer for whole bytes, this return keeps a[whole] in bounds: a 128-bit
  // length makes whole 16, one past the arrays.
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Whether the no_proxy list `list` exempts `host` from the proxy.
bool exempt_from_proxy(std::string_view list, std::string host) {
  if (list == "*") return true;
  unsigned char address[16];
  int family = 0;
  if (inet_pton(AF_INET, host.c_str(), address) == 1) family = AF_INET;
  if (inet_pton(AF_INET6, host.c_str(), address) == 1) family = AF_INET6;
  // Only a name loses its final dot, to match entries that are stripped of theirs below.
  if (family == 0 && host.ends_with('.')) host.pop_back();
  host = ascii_lower(host);
  std::size_t i = 0;
  while (i < list.size()) {
    const std::size_t end = std::min(list.find_first_of(", \t", i), list.size());
    std::string_view entry = list.substr(i, end - i);
    i = end + 1;
    if (entry.empty()) continue;
    if (family != 0) {
      if (covers_address(entry, host, family)) return true;
      continue;
    }
    if (entry.ends_with('.')) entry.remove_suffix(1);
    if (entry.starts_with('.')) entry.remove_prefix(1);
    const std::string name = ascii_lower(entry);
    // An entry of "." is empty by now; unchecked, it would equal the empty host that url_host()
    // returns for an unreadable address.
    if (!name.empty() && is_in_domain(host, name)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> proxy_for(std::string_view url) {
  auto variable = proxy_variable(url);
  if (!variable) return std::nullopt;
  const char* list = std::getenv("no_proxy");
  if (list == nullptr) list = std::getenv("NO_PROXY");
  if (list != nullptr && *list != '\0' && exempt_from_proxy(list, url_host(url))) {
    return std::nullopt;
  }
  return std::move(variable->second);
}

}  // namespace mds::net
