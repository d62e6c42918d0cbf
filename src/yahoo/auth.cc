/*
 * Obtains the crumb and cookies that Yahoo's API wants and shares them between threads. current
 * serves the crumb from memory, then from the saved session file, then from the network; refresh
 * replaces one the caller found stale. A fetch first needs a session cookie, from the cookie
 * address or else from the consent pages, and only then asks for the crumb. mu_ guards the state
 * but is released during a fetch, while fetching_ makes other callers wait on fetched_. Each new
 * crumb raises generation_, and a fetched one is saved together with the cookies.
 */
#include "yahoo/auth.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>

#include "json/parser.h"
#include "base/text.h"
#include "json/writer.h"
#include "yahoo/reply.h"

namespace mds::yahoo {
namespace {

// Requests the consent flow may take; both recorded variants need at most 7.
constexpr int kMaxConsentRequests = 10;
// A longer body is taken for a page or a message, not for a crumb.
constexpr std::size_t kMaxCrumbLength = 32;

const std::vector<std::string> kPageHeaders = {
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8",
    "Accept-Language: en-US,en;q=0.9"};

// Keeps empty parts, so n separators give n + 1 parts: "a&&b" split at '&' gives "a", "" and "b".
// parse_cookie_line relies on this, since a cookie with an empty value must still count 7 fields.
// The parts are views into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Only the text is lowered; a needle with an upper-case letter would never match.
bool contains_ignoring_case(std::string_view text, std::string_view lower_needle) {
  return ascii_lower(text).find(lower_needle) != std::string::npos;
}

// The fields of a Netscape cookie line: domain, subdomains, path, secure,
// expires, name, value.
struct CookieLine {
  // Points into the parsed line, which must outlive this object.
  std::string_view name;
  std::int64_t expires = 0;  // 0: a session cookie
};

std::optional<CookieLine> parse_cookie_line(std::string_view line) {
  const std::vector<std::string_view> fields = split(line, '\t');
  if (fields.size() != 7) return std::nullopt;
  CookieLine cookie{.name = fields[5]};
  const auto [end, ec] =
      std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), cookie.expires);
  // from_chars stops at the first character that is no digit, so without the test of end a field
  // such as "12x" would pass as 12. An empty field fails through ec.
  if (ec != std::errc() || end != fields[4].data() + fields[4].size()) return std::nullopt;
  return cookie;
}

// Yahoo's session cookies; the API looks at nothing else.
bool is_session_cookie(const CookieLine& cookie) {
  return cookie.name == "A3" || cookie.name == "A1";
}

// Goes by names alone and ignores expiry; load_session therefore drops expired lines before it
// asks.
bool has_session_cookie(const std::vector<std::string>& lines) {
  return std::ranges::any_of(lines, [](const std::string& line) {
    const std::optional<CookieLine> cookie = parse_cookie_line(line);
    return cookie && is_session_cookie(*cookie);
  });
}

// The path and the query of an absolute or relative URL.
std::pair<std::string_view, std::string_view> path_and_query(std::string_view url) {
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const std::size_t slash = url.find_first_of("/?#");
    url.remove_prefix(slash == std::string_view::npos ? url.size() : slash);
  }
  // The fragment is cut first, so that a '?' inside it is not taken for the start of a query.
  url = url.substr(0, url.find('#'));
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {url, {}};
  return {url.substr(0, q), url.substr(q + 1)};
}

// Empty for a URL without a scheme, so is_consent_hop judges a relative redirect by its path
// alone. A port is cut off with the rest.
std::string_view host_of(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  url.remove_prefix(scheme + 3);
  return url.substr(0, url.find_first_of("/?#:"));
}

// Compares whole names. For a parameter without '=' find gives npos and substr keeps the whole
// pair, so "guccounter" and "guccounter=1" both match, but "xguccounter=1" does not.
bool has_param(std::string_view query, std::string_view name) {
  return std::ranges::any_of(split(query, '&'), [&](std::string_view pair) {
    return pair.substr(0, pair.find('=')) == name;
  });
}

// The first byte carries the length mark and the top bits, each further byte six bits more. 0xe9
// takes two bytes: 0xc0 | 3 is 0xc3 and 0x80 | 0x29 is 0xa9.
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
    // An ampersand with no semicolon within the next 10 characters is ordinary text. The longest
    // code point in hex, "&#x10FFFF;", has its semicolon at distance 9 and still fits.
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
      // All digits must be consumed and the code must lie in 1 to 0x10ffff, the last Unicode code
      // point. Otherwise the reference stays in the output as it was written.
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
      // Resumes behind the semicolon, and decoded characters are not looked at again: "&amp;lt;"
      // becomes "&lt;", not "<".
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
    // The name counts only with whitespace before it and '=' directly behind it. A search for
    // "name" thus passes over "data-name=" and goes on to a later match.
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

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

YahooAuth::YahooAuth(HttpSession& http, AuthUrls urls) : http_(http), urls_(std::move(urls)) {}

void YahooAuth::set_folder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(mu_);
  folder_ = folder;
  // Lets current try the file in the new folder if it holds no crumb by then; a crumb already in
  // memory stays in use.
  saved_tried_ = false;
}

Crumb YahooAuth::current() {
  std::unique_lock<std::mutex> lock(mu_);
  // Each pass looks at the state afresh, because wait_for_fetch gives up the lock and other
  // threads may change it meanwhile. After a successful load_saved_locked the next pass returns
  // the crumb it has set.
  for (;;) {
    if (!crumb_.empty()) return {crumb_, generation_};
    if (fetching_) {
      wait_for_fetch(lock);
    } else if (!load_saved_locked()) {
      return fetch_locked(lock, false);
    }
  }
}

// stale_generation is the number that came with the crumb the caller wants replaced. If two
// threads hold generation 3, the first fetches generation 4; the second then sees that 4 differs
// from 3 and gets the new crumb without a request of its own.
Crumb YahooAuth::refresh(std::uint64_t stale_generation) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (fetching_) {
      wait_for_fetch(lock);
    } else if (!crumb_.empty() && generation_ != stale_generation) {
      return {crumb_, generation_};  // another thread has refreshed already
    } else {
      // Emptied before the lock is released, so that current waits for the new crumb instead of
      // handing out the old one. After a failed fetch it stays empty, and a later call tries
      // again.
      crumb_.clear();
      return fetch_locked(lock, true);
    }
  }
}

// Entered with the lock held and left with it held, also when it throws. Setting fetching_ before
// unlocking is what keeps a second thread from starting a fetch and using the cookies at the same
// time.
Crumb YahooAuth::fetch_locked(std::unique_lock<std::mutex>& lock, bool clear_cookies) {
  fetching_ = true;
  lock.unlock();
  std::string crumb;
  // The failure is carried as data and thrown last: the lock must first be retaken, fetching_
  // reset and the waiters woken, or they would wait forever.
  std::optional<std::pair<FailureKind, std::string>> failure;
  try {
    if (clear_cookies) http_.clear_cookies();
    crumb = fetch();
  } catch (const Failure& f) {
    failure.emplace(f.kind(), f.message());
  } catch (const std::exception& e) {
    failure.emplace(FailureKind::Network, e.what());
  }
  lock.lock();
  fetching_ = false;
  // Counts failed fetches too, because waiters watch for this number to change.
  ++fetches_;
  last_failure_ = failure;
  if (!failure) {
    crumb_ = std::move(crumb);
    ++generation_;
    save_locked();
  }
  fetched_.notify_all();
  if (failure) throw Failure(failure->first, failure->second);
  return {crumb_, generation_};
}

void YahooAuth::wait_for_fetch(std::unique_lock<std::mutex>& lock) {
  // The ticket marks the fetch under way now. A waiter that only tested fetching_ could wake late,
  // find the next fetch already running and miss the end of its own.
  const std::uint64_t ticket = fetches_;
  fetched_.wait(lock, [&] { return fetches_ != ticket; });
  // Every thread that waited shares the outcome: a failed fetch is not
  // repeated at once by each of them (Yahoo throttles repeated crumb requests).
  if (crumb_.empty() && last_failure_) throw Failure(last_failure_->first, last_failure_->second);
}

bool YahooAuth::load_saved_locked() {
  if (saved_tried_ || folder_.empty()) return false;
  // Set before the file is read, so a missing or unusable file is tried once and not at every
  // call.
  saved_tried_ = true;
  std::optional<SavedSession> saved =
      load_session(folder_ + "/" + std::string(kSessionFile), urls_.crumb, unix_now());
  if (!saved) return false;
  for (const std::string& line : saved->cookies) http_.add_cookie(line);
  crumb_ = saved->crumb;
  ++generation_;
  return true;
}

void YahooAuth::save_locked() {
  saved_tried_ = true;  // what is in the jar now is newer than the file
  if (folder_.empty()) return;
  // A session that cannot be kept is fetched again by the next run; that is
  // no reason to fail this one.
  save_session(folder_ + "/" + std::string(kSessionFile), urls_.crumb,
               SavedSession{.crumb = crumb_, .cookies = http_.cookies()});
}

std::string YahooAuth::fetch() {
  std::string referer = urls_.consent_start;
  if (!basic_cookie()) referer = consent_cookie();
  // consent_cookie returns a page address and does not say whether it succeeded, so the cookies
  // themselves are examined before a crumb is requested.
  if (!has_session_cookie(http_.cookies())) {
    throw Failure(FailureKind::Unauthorized,
                  "Yahoo Finance set no session cookie (neither fc.yahoo.com nor the consent pages)");
  }
  // The Referer is the consent start page when the plain cookie request was enough, else the last
  // /quote/ page that the consent redirects led to.
  return crumb_from(http_.perform({.url = urls_.crumb,
                                   .headers = {"Accept: */*", "Accept-Language: en-US,en;q=0.9",
                                               "Origin: " + urls_.origin, "Referer: " + referer}}));
}

bool YahooAuth::basic_cookie() {
  try {
    const HttpResponse response = http_.perform({.url = urls_.cookie, .headers = kPageHeaders});
    // Any status is normal here (404 usually); only throttling matters.
    check_reply(response, "the cookie from fc.yahoo.com", Expect::kPage);
  } catch (const Failure& f) {
    // Throttling is passed on to the caller, since walking the consent pages would only add
    // requests.
    if (f.kind() == FailureKind::RateLimit) throw;
    return false;  // the host is known to be blocked or down at times: try the consent pages
  }
  return has_session_cookie(http_.cookies());
}

// Walks the pages as a browser would: follows consent redirects, posts the form to the address
// that served it, and stops at the first reply that is neither or at the request limit. The gain
// is the cookies left in http_; the return value only serves as Referer.
std::string YahooAuth::consent_cookie() {
  HttpRequest request{.url = urls_.consent_start, .headers = kPageHeaders};
  std::string last_page = request.url;
  for (int i = 0; i < kMaxConsentRequests; ++i) {
    const HttpResponse response = http_.perform(request);
    check_reply(response, "the Yahoo consent pages", Expect::kPage);
    const bool redirect = response.status >= 300 && response.status < 400;
    if (redirect && !response.location.empty() && is_consent_hop(response.location)) {
      // Assigning a whole new request also drops post and post_body, so a redirect that answers
      // the form is followed with a plain GET.
      request = {.url = response.location, .headers = kPageHeaders};
      if (path_and_query(request.url).first.starts_with("/quote/")) last_page = request.url;
      continue;
    }
    // A 200 reply to the POST itself is not searched for another form; it ends the walk.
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

std::string crumb_from(const HttpResponse& response) {
  check_reply(response, "crumb", Expect::kText);
  const std::string_view crumb = trim(response.body);
  if (!is_usable_crumb(crumb)) {
    throw Failure(FailureKind::BadReply,
                  "unusable crumb from Yahoo Finance: '" + body_excerpt(crumb, 60) + "'");
  }
  return std::string(crumb);
}

// Refuses what may arrive in place of a crumb: '<' points to HTML and '{' to JSON. Whitespace
// anywhere is refused as well, so crumb_from trims the body first, while a crumb in the session
// file must match without trimming.
bool is_usable_crumb(std::string_view crumb) {
  if (crumb.empty() || crumb.size() > kMaxCrumbLength) return false;
  if (contains_ignoring_case(crumb, "too many requests")) return false;
  return std::ranges::none_of(crumb, [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '<' || c == '{' ||
           static_cast<unsigned char>(c) < 0x20;
  });
}

// Any redirect refused here ends the walk in consent_cookie. A quote page counts only while it
// carries a consent marker: "/quote/AAPL?guccounter=1" is followed, "/quote/AAPL" is not.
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
  // Only the first form is read; without a closing tag it runs to the end of the page.
  const std::string_view body = html.substr(form, form_end == std::string_view::npos ? form_end : form_end - form);
  std::string out;
  bool is_consent = false;
  for (std::size_t at = body.find("<input"); at != std::string_view::npos; at = body.find("<input", at + 1)) {
    const std::size_t end = body.find('>', at);
    const std::string_view tag = body.substr(at, end == std::string_view::npos ? end : end - at);
    const std::optional<std::string> type = attribute(tag, "type");
    const std::optional<std::string> name = attribute(tag, "name");
    if (!type || *type != "hidden" || !name || name->empty()) continue;
    // One of these two field names is what marks a consent form. A form with neither gives
    // nullopt, so nothing is posted to it.
    is_consent = is_consent || *name == "csrfToken" || *name == "sessionId";
    out += url_escape(*name) + "=" + url_escape(attribute(tag, "value").value_or("")) + "&";
  }
  if (!is_consent) return std::nullopt;
  // At least one field has been added by now, so out ends in '&'. A csrfToken of "ab" alone gives
  // "csrfToken=ab&agree=agree&agree=agree".
  return out + "agree=agree&agree=agree";
}

// Writes a temporary file in the same folder and renames it over the old one. rename replaces the
// target in one step, so a reader finds either the old session or the new one, never half of it.
bool save_session(const std::string& path, const std::string& crumb_url, const SavedSession& session) {
  json::Array cookies(session.cookies.begin(), session.cookies.end());
  const std::string text =
      json::to_string(json::Object{
          {"crumbUrl", crumb_url}, {"crumb", session.crumb}, {"cookies", std::move(cookies)}}) +
      "\n";
  // mkstemp needs the six X at the end and overwrites them in place with a unique ending, so two
  // processes saving at once do not write to the same temporary.
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // created with mode 0600
  if (fd < 0) return false;
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  // close stands first so that the descriptor is closed on every path. rename runs only after all
  // bytes were written and fsync and close succeeded; otherwise the temporary is removed and the
  // old file stays.
  if (::close(fd) != 0 || !ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<SavedSession> load_session(const std::string& path, const std::string& crumb_url,
                                         std::int64_t now) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const std::optional<json::Value> doc = json::parse(text.str());
  if (!doc) return std::nullopt;
  const json::Value* saved_url = doc->find("crumbUrl");
  const json::Value* crumb = doc->find("crumb");
  const json::Value* cookies = doc->find("cookies");
  // The crumb address must equal the one in use now, so a session saved while another base address
  // was set is not reused.
  if (saved_url == nullptr || *saved_url != json::Value(crumb_url) || crumb == nullptr ||
      !crumb->is_string() || !is_usable_crumb(crumb->as_string()) || cookies == nullptr ||
      !cookies->is_array()) {
    return std::nullopt;
  }
  SavedSession session{.crumb = crumb->as_string()};
  for (const json::Value& line : cookies->as_array()) {
    if (!line.is_string()) continue;
    const std::optional<CookieLine> cookie = parse_cookie_line(line.as_string());
    // An expiry of 0 marks a session cookie, which is kept; one that expires exactly at now is
    // dropped.
    if (cookie && (cookie->expires == 0 || cookie->expires > now)) session.cookies.push_back(line.as_string());
  }
  // Checked after the filter: if both A1 and A3 have expired, the saved crumb is given up too and
  // current fetches a new session.
  if (!has_session_cookie(session.cookies)) return std::nullopt;
  return session;
}

}  // namespace mds::yahoo
