/*
 * Cuts a URL into views of its scheme, host and port and builds from them the shortened forms used
 * in texts. Each function that takes a URL first goes through parts_of(), which drops the user
 * information, so the later cuts at '/', '?', '#' or ':' never see a password. The pieces point
 * into the caller's text and are copied into new strings before they are returned. Nothing is
 * validated: odd input yields odd text, not an error.
 */
#include "net/address.h"

#include <utility>

#include "base/text.h"

namespace mds::net {
namespace {

// A URL taken apart as far as the texts need: its scheme (empty when it has
// none) and what follows its user information.
struct Parts {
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
  // counts: "[::1]:8080" splits at index 5, "[::1]" has no port.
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
  // The size test keeps the index below from wrapping. For "notyahoo.com" in "yahoo.com" it is 12
  // - 9 - 1 = 2, a 't' and not a dot.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace mds::net
