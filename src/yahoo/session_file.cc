#include "yahoo/session_file.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/io.h"
#include "base/text.h"
#include "json/parser.h"
#include "json/writer.h"
#include "yahoo/auth.h"

namespace mds::yahoo {
namespace {

// The fields of a Netscape cookie line: domain, subdomains, path, secure,
// expires, name, value.
struct CookieLine {
  std::string_view name;
  std::int64_t expires = 0;  // 0: a session cookie
};

std::optional<CookieLine> parse_cookie_line(std::string_view line) {
  const std::vector<std::string_view> fields = split(line, '\t');
  if (fields.size() != 7) return std::nullopt;
  CookieLine cookie{.name = fields[5]};
  const auto [end, ec] =
      std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), cookie.expires);
  if (ec != std::errc() || end != fields[4].data() + fields[4].size()) return std::nullopt;
  return cookie;
}

// Yahoo's session cookies; the API looks at nothing else.
bool is_session_cookie(const CookieLine& cookie) {
  return cookie.name == "A3" || cookie.name == "A1";
}

}  // namespace

bool has_session_cookie(const std::vector<std::string>& lines) {
  return std::ranges::any_of(lines, [](const std::string& line) {
    const std::optional<CookieLine> cookie = parse_cookie_line(line);
    return cookie && is_session_cookie(*cookie);
  });
}

bool save_session(const std::string& path, const std::string& crumb_url, const SavedSession& session) {
  json::Array cookies(session.cookies.begin(), session.cookies.end());
  const std::string text =
      json::to_string(json::Object{
          {"crumbUrl", crumb_url}, {"crumb", session.crumb}, {"cookies", std::move(cookies)},
          {"userAgent", session.user_agent}}) +
      "\n";
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // created with mode 0600
  if (fd < 0) return false;
  const bool ok = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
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
  if (saved_url == nullptr || *saved_url != json::Value(crumb_url) || crumb == nullptr ||
      !crumb->is_string() || !is_usable_crumb(crumb->as_string()) || cookies == nullptr ||
      !cookies->is_array()) {
    return std::nullopt;
  }
  SavedSession session{.crumb = crumb->as_string()};
  if (const json::Value* agent = doc->find("userAgent"); agent != nullptr && agent->is_string()) {
    session.user_agent = agent->as_string();
  }
  for (const json::Value& line : cookies->as_array()) {
    if (!line.is_string()) continue;
    const std::optional<CookieLine> cookie = parse_cookie_line(line.as_string());
    if (cookie && (cookie->expires == 0 || cookie->expires > now)) session.cookies.push_back(line.as_string());
  }
  if (!has_session_cookie(session.cookies)) return std::nullopt;
  return session;
}

}  // namespace mds::yahoo
