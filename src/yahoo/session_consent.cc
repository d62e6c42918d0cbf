#include "yahoo/session_consent.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/text.h"
#include "yahoo/headers.h"
#include "yahoo/reply.h"

namespace mds::yahoo {
namespace {

// Requests the consent flow may take; both recorded variants need at most 7.
constexpr int kMaxConsentRequests = 10;

// The path and the query of an absolute or relative URL.
std::pair<std::string_view, std::string_view> path_and_query(std::string_view url) {
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const std::size_t slash = url.find_first_of("/?#");
    url.remove_prefix(slash == std::string_view::npos ? url.size() : slash);
  }
  url = url.substr(0, url.find('#'));
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {url, {}};
  return {url.substr(0, q), url.substr(q + 1)};
}

std::string_view host_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of("/?#:"));
}

bool has_param(std::string_view query, std::string_view name) {
  return std::ranges::any_of(split(query, '&'), [&](std::string_view pair) {
    return pair.substr(0, pair.find('=')) == name;
  });
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// HTML attribute text with its character references decoded
// ("guccounter&#x3D;1" is "guccounter=1").
std::string decode_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::size_t semi = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (semi == std::string_view::npos || semi - i > 10) {
      out += text[i];
      continue;
    }
    const std::string_view name = text.substr(i + 1, semi - i - 1);
    std::uint32_t code = 0;
    bool decoded = false;
    if (name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      decoded = ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
                code > 0 && code <= 0x10ffff;
      if (decoded) append_utf8(code, out);
    } else {
      for (const auto& [entity, c] : kNamed) {
        if (name == entity) {
          out += c;
          decoded = true;
        }
      }
    }
    if (decoded) {
      i = semi;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of attribute `name` in one tag's text, or nullopt.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    const bool starts = at > 0 && std::isspace(static_cast<unsigned char>(tag[at - 1]));
    std::size_t i = at + name.size();
    if (!starts || i >= tag.size() || tag[i] != '=') continue;
    ++i;
    if (i >= tag.size()) return std::nullopt;
    const char quote = tag[i];
    if (quote == '"' || quote == '\'') {
      const std::size_t end = tag.find(quote, i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      return decode_entities(tag.substr(i + 1, end - i - 1));
    }
    const std::size_t end = tag.find_first_of(" \t\r\n>", i);
    return decode_entities(tag.substr(i, end == std::string_view::npos ? end : end - i));
  }
  return std::nullopt;
}

}  // namespace

std::string accept_consent(net::HttpClient& http, const std::string& start, WalkStatuses* statuses) {
  net::HttpRequest request{.url = start, .headers = kPageHeaders};
  std::string last_page = request.url;
  for (int i = 0; i < kMaxConsentRequests; ++i) {
    const net::HttpResponse response = http.perform(request);
    if (statuses) statuses->note(response.status);
    check_reply(response, "the Yahoo consent pages", Expect::kPage);
    const bool redirect = response.status >= 300 && response.status < 400;
    if (redirect && !response.location.empty() && is_consent_hop(response.location)) {
      // libcurl gives the Location as an absolute address; only http and
      // https are ever followed.
      const std::string scheme = ascii_lower(response.location.substr(0, response.location.find("://")));
      if (scheme != "http" && scheme != "https") {
        throw Failure(FailureKind::BadReply,
                      "Yahoo redirected the consent pages to an address of an unsupported scheme ('" +
                          scheme.substr(0, 20) + "')");
      }
      request = {.url = response.location, .headers = kPageHeaders};
      if (path_and_query(request.url).first.starts_with("/quote/")) last_page = request.url;
      continue;
    }
    if (response.status == 200 && !request.post) {
      if (std::optional<std::string> form = consent_form(response.body)) {
        request.headers.push_back("Content-Type: application/x-www-form-urlencoded");
        request.post_body = std::move(*form);
        request.post = true;
        continue;
      }
    }
    break;
  }
  return last_page;
}

bool is_consent_hop(std::string_view url) {
  const std::string_view host = host_of(url);
  if (host.starts_with("guce.") || host.starts_with("consent.")) return true;
  const auto [path, query] = path_and_query(url);
  if (path == "/consent" || path == "/v2/collectConsent" || path == "/copyConsent") return true;
  return path.starts_with("/quote/") &&
         (has_param(query, "guccounter") || has_param(query, "_guc_consent_skip"));
}

std::optional<std::string> consent_form(std::string_view html) {
  const std::size_t form = html.find("<form");
  if (form == std::string_view::npos) return std::nullopt;
  const std::size_t form_end = html.find("</form", form);
  const std::string_view body = html.substr(form, form_end == std::string_view::npos ? form_end : form_end - form);
  std::string out;
  bool is_consent = false;
  for (std::size_t at = body.find("<input"); at != std::string_view::npos; at = body.find("<input", at + 1)) {
    const std::size_t end = body.find('>', at);
    const std::string_view tag = body.substr(at, end == std::string_view::npos ? end : end - at);
    const std::optional<std::string> type = attribute(tag, "type");
    const std::optional<std::string> name = attribute(tag, "name");
    if (!type || *type != "hidden" || !name || name->empty()) continue;
    is_consent = is_consent || *name == "csrfToken" || *name == "sessionId";
    out += net::url_escape(*name) + "=" + net::url_escape(attribute(tag, "value").value_or("")) + "&";
  }
  if (!is_consent) return std::nullopt;
  return out + "agree=agree&agree=agree";
}

}  // namespace mds::yahoo
