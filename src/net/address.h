// How addresses appear in texts (failures, the exchange log, diagnostics,
// --check): never with their user information, which may hold a password,
// and never with a query, which may hold the crumb; and which proxy the
// environment gives an address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mds::net {

// `url` without its user information ("user:password@"), all else kept.
// A password may hold '/', '?', '#' or '@' without the percent-encoding they
// need (libcurl then reads part of it as the host), so the user information
// is taken to run from the "//" after the scheme (or from the start, as a
// proxy is often written without a scheme) to the LAST '@' of the whole
// text: "http://alice:p@ss/word@proxy:3128" is "http://proxy:3128". An '@'
// in a path or query hides more than needed, never less; the paths and
// queries this client builds are percent-encoded and hold none.
std::string without_user_info(std::string_view url);

// `url` without its user information, query and fragment, as the exchange
// log and a failure to read a reply show it:
// "https://query2.finance.yahoo.com/v8/finance/chart/AAPL".
std::string shown_address(std::string_view url);

// Only the scheme, host and port of `url`, as a failure of the transport
// names where it was going: "https://query2.finance.yahoo.com:443". Without
// a port in `url`, that of an http or https scheme is added when
// `scheme_port` says so (not for a proxy, whose default port is libcurl's).
std::string shown_origin(std::string_view url, bool scheme_port = true);

// The host of `url` as shown_origin() reads it ("fc.yahoo.com").
std::string shown_host(std::string_view url);

// `host` without the brackets of an IPv6 literal ("[::1]" is "::1").
std::string_view without_brackets(std::string_view host);

// Whether the lower-case `host` is `domain` or a name within it
// ("query1.finance.yahoo.com" is within "yahoo.com", "notyahoo.com" is not).
bool is_in_domain(std::string_view host, std::string_view domain);

// The environment variable whose proxy libcurl takes for `url` and its value
// (libcurl reads only the lower-case http_proxy, and both cases of the
// others); nothing when no proxy is set for it.
std::optional<std::pair<std::string, std::string>> proxy_variable(std::string_view url);

// The proxy libcurl takes for `url` from the environment: that of
// proxy_variable(), unless no_proxy (else NO_PROXY) exempts the host: "*",
// the host itself or a domain it is in (a leading or trailing '.' aside),
// an IP address, or a network of them ("10.0.0.0/8"); entries separated by
// commas or blanks.
std::optional<std::string> proxy_for(std::string_view url);

}  // namespace mds::net
