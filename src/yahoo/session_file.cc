#include "yahoo/session_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <system_error>

#include "base/io.h"
#include "base/text.h"
#include "json/parser.h"
#include "json/writer.h"
#include "net/address.h"

namespace mds::yahoo {
namespace {

// The fields of a Netscape cookie line: domain, subdomains, path, secure,
// expires, name, value.
struct CookieLine {
  std::string_view domain;  // without "#HttpOnly_"
  std::string_view name;
  std::int64_t expires = 0;  // 0: a session cookie
};

constexpr std::string_view kHttpOnlyPrefix = "#HttpOnly_";
// The longest crumb taken, from Yahoo or from the file.
constexpr std::size_t kMaxCrumbLength = 32;

bool contains_ignoring_case(std::string_view text, std::string_view lower_needle) {
  return ascii_lower(text).find(lower_needle) != std::string::npos;
}

bool is_printable_ascii(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u <= 0x7e;
}

bool is_flag(std::string_view field) {
  const std::string lower = ascii_lower(field);
  return lower == "true" || lower == "false";
}

// A line of the jar split at its tabs: seven fields and a numeric expiry, as
// libcurl lists them.
std::optional<CookieLine> cookie_of(const std::vector<std::string_view>& fields) {
  if (fields.size() != 7) return std::nullopt;
  CookieLine cookie{.domain = fields[0], .name = fields[5]};
  if (cookie.domain.starts_with(kHttpOnlyPrefix))
    cookie.domain.remove_prefix(kHttpOnlyPrefix.size());
  const auto [end, ec] =
      std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), cookie.expires);
  if (ec != std::errc() || end != fields[4].data() + fields[4].size()) return std::nullopt;
  return cookie;
}

std::optional<CookieLine> parse_cookie_line(std::string_view line) {
  return cookie_of(split(line, '\t'));
}

// A line as the file may hold it: besides the above, printable ASCII only
// between the tabs (a CR or LF would end the Cookie header), TRUE/FALSE
// flags, a path, a name, and an expiry of digits.
std::optional<CookieLine> parse_saved_cookie_line(std::string_view line) {
  const std::vector<std::string_view> fields = split(line, '\t');
  for (std::string_view field : fields) {
    if (!std::ranges::all_of(field, is_printable_ascii)) return std::nullopt;
  }
  const std::optional<CookieLine> cookie = cookie_of(fields);
  if (!cookie || cookie->domain.empty() || cookie->domain.front() == '#' || !is_flag(fields[1]) ||
      !fields[2].starts_with('/') || !is_flag(fields[3]) || cookie->name.empty() ||
      !std::ranges::all_of(fields[4], [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return cookie;
}

// Yahoo's session cookies; the API looks at nothing else.
bool is_session_cookie(const CookieLine& cookie) {
  return cookie.name == "A3" || cookie.name == "A1";
}

// The host of an absolute URL, lower case, without user information, port
// and the brackets of an IPv6 address.
std::string host_of(std::string_view url) {
  return ascii_lower(net::without_brackets(net::shown_host(url)));
}

// The domain whose cookies may be kept for `crumb_url`: yahoo.com for
// Yahoo's own addresses, else the host of a base URL.
std::string cookie_domain_for(std::string_view crumb_url) {
  const std::string host = host_of(crumb_url);
  return net::is_in_domain(host, "yahoo.com") ? "yahoo.com" : host;
}

bool is_allowed_domain(std::string_view domain, std::string_view allowed) {
  if (allowed.empty()) return false;
  if (domain.starts_with('.')) domain.remove_prefix(1);
  return net::is_in_domain(ascii_lower(net::without_brackets(domain)), allowed);
}

// The session file's bytes, at most kMaxSessionFileSize, or why they are not
// read. Never follows a symbolic link, never waits on a FIFO or device.
struct FileText {
  std::unique_ptr<char[]> data;  // followed by json::kPadding readable bytes
  std::size_t size = 0;
  std::optional<SessionLoad> refused;
};

FileText read_session_file(const std::string& path) {
  FileText out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      out.refused = SessionLoad::none();
      return out;
    }
    // O_NOFOLLOW refuses a symbolic link with ELOOP; a socket cannot be opened at all.
    struct stat st {};
    const bool known = ::lstat(path.c_str(), &st) == 0;
    if (known && S_ISLNK(st.st_mode)) {
      out.refused = SessionLoad::not_used("a symbolic link");
    } else if (known && !S_ISREG(st.st_mode)) {
      out.refused = SessionLoad::not_used("not a regular file");
    } else {
      out.refused =
          SessionLoad::not_used("cannot be opened: " + std::generic_category().message(error));
    }
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.refused =
        SessionLoad::not_used("cannot be read: " + std::generic_category().message(errno));
  } else if (!S_ISREG(st.st_mode)) {
    out.refused = SessionLoad::not_used("not a regular file");
  } else if (st.st_uid != ::geteuid()) {
    out.refused = SessionLoad::not_used("owned by another user");
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    out.refused = SessionLoad::not_used("writable by group or others");
  } else if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxSessionFileSize) {
    out.refused = SessionLoad::not_used("larger than 64 KB");
  }
  if (out.refused) {
    ::close(fd);
    return out;
  }
  // One byte more than allowed tells a file that has grown since fstat.
  constexpr std::size_t kLimit = kMaxSessionFileSize + 1;
  out.data = std::make_unique<char[]>(kLimit + json::kPadding);
  while (out.size < kLimit) {
    const ssize_t n = ::read(fd, out.data.get() + out.size, kLimit - out.size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.refused =
          SessionLoad::not_used("cannot be read: " + std::generic_category().message(errno));
      break;
    }
    if (n == 0) break;
    out.size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!out.refused && out.size > kMaxSessionFileSize) {
    out.refused = SessionLoad::not_used("larger than 64 KB");
  }
  return out;
}

// The string member `key` of `doc`: nullptr when absent, `bad` set when it
// is not a string.
const std::string* string_member(const json::Value& doc, std::string_view key, bool& bad) {
  const json::Value* value = doc.find(key);
  if (value == nullptr) return nullptr;
  if (!value->is_string()) {
    bad = true;
    return nullptr;
  }
  return &value->as_string();
}

}  // namespace

std::string session_file_path(std::string_view folder) {
  return std::string(folder) + "/" + std::string(kSessionFile);
}

SessionLoad SessionLoad::none() { return SessionLoad{.status = std::string(kSessionNone)}; }

SessionLoad SessionLoad::not_used(std::string_view reason) {
  return SessionLoad{.status = "not used: " + std::string(reason)};
}

bool has_session_cookie(const std::vector<std::string>& lines) {
  return std::ranges::any_of(lines, [](const std::string& line) {
    const std::optional<CookieLine> cookie = parse_cookie_line(line);
    return cookie && is_session_cookie(*cookie);
  });
}

bool is_saved_cookie_line(std::string_view line, std::string_view crumb_url) {
  const std::optional<CookieLine> cookie = parse_saved_cookie_line(line);
  return cookie && is_allowed_domain(cookie->domain, cookie_domain_for(crumb_url));
}

bool is_saved_user_agent(std::string_view agent) {
  return agent.size() <= kMaxSavedUserAgent && std::ranges::all_of(agent, is_printable_ascii);
}

bool is_usable_crumb(std::string_view crumb) {
  if (crumb.empty() || crumb.size() > kMaxCrumbLength) return false;
  if (contains_ignoring_case(crumb, "too many requests")) return false;
  return std::ranges::none_of(crumb, [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == '<' || c == '{' ||
           static_cast<unsigned char>(c) < 0x20;
  });
}

bool is_saved_crumb(std::string_view crumb) {
  return is_usable_crumb(crumb) && std::ranges::all_of(crumb, is_printable_ascii);
}

bool drop_expired_cookies(SavedSession& session, std::int64_t now) {
  std::erase_if(session.cookies, [now](const std::string& line) {
    const std::optional<CookieLine> cookie = parse_cookie_line(line);
    return !cookie || (cookie->expires != 0 && cookie->expires <= now);
  });
  return has_session_cookie(session.cookies);
}

void require_user_agent(SessionLoad& load, std::string_view user_agent) {
  if (load.session && !load.session->user_agent.empty() && load.session->user_agent != user_agent) {
    load = SessionLoad::not_used("saved for another User-Agent");
  }
}

bool save_session(const std::string& path, const std::string& crumb_url,
                  const SavedSession& session) {
  json::Array cookies;
  for (const std::string& line : session.cookies) {
    // A line the next start would refuse would make it refuse the whole file.
    if (is_saved_cookie_line(line, crumb_url)) cookies.emplace_back(line);
  }
  // An agent that could not be read back is no identity to keep.
  const std::string agent = is_saved_user_agent(session.user_agent) ? session.user_agent : "";
  const std::string text = json::to_string(json::Object{{"crumbUrl", net::without_user_info(crumb_url)},
                                                        {"crumb", session.crumb},
                                                        {"cookies", std::move(cookies)},
                                                        {"userAgent", agent}}) +
                           "\n";
  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // mkostemp asks for 0600 but the umask may take more away; the mode is set whatever it is.
  const bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, text.data(), text.size()) &&
                  ::fsync(fd) == 0;
  if (::close(fd) != 0 || !ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself on disk as well; a folder that cannot be synced keeps the file all the same.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

SessionLoad load_session(const std::string& path, const std::string& crumb_url, std::int64_t now) {
  FileText file = read_session_file(path);
  if (file.refused) return std::move(*file.refused);
  const std::optional<json::Value> doc =
      json::parse_padded(std::string_view(file.data.get(), file.size));
  if (!doc || !doc->is_object()) return SessionLoad::not_used("unreadable JSON");

  bool bad = false;
  const std::string* saved_url = string_member(*doc, "crumbUrl", bad);
  if (bad || saved_url == nullptr) return SessionLoad::not_used("bad crumbUrl");
  if (net::without_user_info(*saved_url) != net::without_user_info(crumb_url)) {
    return SessionLoad::not_used("saved for another address");
  }
  const std::string* agent = string_member(*doc, "userAgent", bad);
  if (bad || (agent != nullptr && !is_saved_user_agent(*agent))) {
    return SessionLoad::not_used("bad userAgent");
  }
  const std::string* crumb = string_member(*doc, "crumb", bad);
  if (bad || crumb == nullptr || !is_saved_crumb(*crumb)) return SessionLoad::not_used("bad crumb");
  const json::Value* cookies = doc->find("cookies");
  if (cookies == nullptr || !cookies->is_array()) return SessionLoad::not_used("bad cookie list");

  SavedSession session{.crumb = *crumb, .user_agent = agent != nullptr ? *agent : std::string()};
  for (const json::Value& line : cookies->as_array()) {
    // One bad line and the file is not used at all, not in part.
    if (!line.is_string() || !is_saved_cookie_line(line.as_string(), crumb_url)) {
      return SessionLoad::not_used("bad cookie");
    }
    session.cookies.push_back(line.as_string());
  }
  if (!has_session_cookie(session.cookies)) return SessionLoad::not_used("no session cookie");
  if (!drop_expired_cookies(session, now)) return SessionLoad::not_used("session cookie expired");
  return SessionLoad{.session = std::move(session), .status = std::string(kSessionUsed)};
}

}  // namespace mds::yahoo
