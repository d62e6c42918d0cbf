#include "net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "base/failure.h"
#include "base/text.h"
#include "net/address.h"
#include "net/engine.h"

namespace mds::net {
namespace {

HttpResponse answer_of(Finished finished) {
  if (finished.failure) throw *finished.failure;
  return std::move(finished.response);
}

}  // namespace

HttpClient::HttpClient(HttpConfig config)
    : engine_(std::make_unique<Engine>(std::move(config))) {}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::perform(const HttpRequest& request) {
  auto inbox = std::make_shared<Inbox>();
  engine_->submit(request, 0, inbox);
  return answer_of(inbox->take());
}

void HttpClient::set_user_agent(const std::string& user_agent) {
  engine_->set_user_agent(user_agent);
}

std::string HttpClient::user_agent() const { return engine_->user_agent(); }

std::string HttpClient::http_version() const { return engine_->http_version(); }

bool HttpClient::log_enabled() const noexcept { return engine_->log_enabled(); }

std::uint64_t HttpClient::log_lines_dropped() const noexcept { return engine_->log_lines_dropped(); }

std::vector<std::string> HttpClient::cookies() { return engine_->cookies(); }

void HttpClient::add_cookie(const std::string& netscape_line) {
  engine_->add_cookie(netscape_line);
}

void HttpClient::clear_cookies() { engine_->clear_cookies(); }

HttpMulti::HttpMulti(HttpClient& client)
    : engine_(*client.engine_), inbox_(std::make_shared<Inbox>()) {}

HttpMulti::~HttpMulti() {
  if (unanswered_ > 0) engine_.abandon(std::move(inbox_));
}

void HttpMulti::start(const HttpRequest& request, std::size_t tag) {
  engine_.submit(request, tag, inbox_);
  ++unanswered_;
}

std::pair<std::size_t, HttpResponse> HttpMulti::next() {
  auto [tag, outcome] = next_outcome();
  if (const Failure* failure = std::get_if<Failure>(&outcome)) throw *failure;
  return {tag, std::get<HttpResponse>(std::move(outcome))};
}

std::pair<std::size_t, std::variant<HttpResponse, Failure>> HttpMulti::next_outcome() {
  if (unanswered_ == 0) throw Failure(FailureKind::Network, "no HTTP transfer is running");
  Finished finished = inbox_->take();
  --unanswered_;
  if (finished.failure) return {finished.tag, std::move(*finished.failure)};
  return {finished.tag, std::move(finished.response)};
}

std::string url_escape(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' ||
                       (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // "." and ".." alone would be read as path steps.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

std::string http_library_versions() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string text = std::string("libcurl ") + info->version;
  std::string under;
  if (info->ssl_version) under = info->ssl_version;
  if (info->nghttp2_version) under += std::string(under.empty() ? "" : ", ") + "nghttp2/" + info->nghttp2_version;
  if (!under.empty()) text += " (" + under + ")";
  return text;
}

std::optional<std::pair<std::string, std::string>> proxy_variable(std::string_view url) {
  static constexpr const char* kForHttps[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  static constexpr const char* kForHttp[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
  const bool https = url.starts_with("https://");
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
  std::string out(without_brackets(host));
  curl_free(host);
  return out;
}

}  // namespace

bool is_well_formed_url(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  return parsed && curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                                CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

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
  if (inet_pton(family, network.c_str(), a) != 1 ||
      inet_pton(family, std::string(host).c_str(), b) != 1) {
    return false;
  }
  const int whole = bits / 8, rest = bits % 8;
  if (std::memcmp(a, b, whole) != 0) return false;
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

bool is_name_lookup_failure(const Failure& failure) {
  return failure.kind() == FailureKind::Network &&
         failure.network_cause() == NetworkCause::kNameLookup;
}

}  // namespace mds::net
