// The Yahoo session (cookies and crumb) as kept in the cache folder between
// runs, and what makes a cookie jar hold a session.
//
// The file is one of ours or nothing: it is used only when it is a regular
// file (not a symbolic link, FIFO or device) of the current user, writable by
// nobody else, of at most 64 KB, and when every value in it has the form the
// client itself writes (a User-Agent of printable ASCII, Netscape cookie lines
// of Yahoo's domains, or of the base URL's host, and a crumb of a crumb's
// shape). A file that fails any of this is not used at all, and why is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mds::yahoo {

// The session as kept in the cache folder.
struct SavedSession {
  std::string crumb;
  std::vector<std::string> cookies;  // Netscape cookie-file lines
  // The User-Agent that obtained them: Yahoo expects one identity per cookie.
  std::string user_agent;
};

// The file in the cache folder that holds the session.
inline constexpr std::string_view kSessionFile = "yahoo-session.json";
// The path of that file in `folder`.
std::string session_file_path(std::string_view folder);
// The largest session file read (a real one is under 2 KB).
inline constexpr std::size_t kMaxSessionFileSize = 64 * 1024;
// The longest User-Agent taken from the file.
inline constexpr std::size_t kMaxSavedUserAgent = 512;

// What reading the saved session came to: the session when it can be used,
// and in any case its status as diagnostics and --check show it.
struct SessionLoad {
  std::optional<SavedSession> session;
  // kSessionUsed with a session; kSessionNone when there is no file; else
  // "not used: " and the reason ("not a regular file", "owned by another
  // user", "unreadable JSON", "bad userAgent", ...).
  std::string status;

  static SessionLoad none();
  static SessionLoad not_used(std::string_view reason);
};
inline constexpr std::string_view kSessionUsed = "used";
inline constexpr std::string_view kSessionNone = "none";

// Writes the session obtained from `crumb_url` to `path` atomically (a
// temporary file in the same folder, fsync, then a rename) with mode 0600
// whatever the umask. The address is stored without its user information
// (no credentials of a PORTFOLIO_YF_BASE_URL), and only the cookie lines that
// load_session() accepts for `crumb_url` are stored. Returns false when it
// could not be written.
bool save_session(const std::string& path, const std::string& crumb_url,
                  const SavedSession& session);

// The session saved at `path` for `crumb_url`, without the cookies expired
// at `now` (Unix seconds). Opens the file without following a symbolic link
// and without blocking, and reads at most kMaxSessionFileSize + 1 bytes of
// it. No session, with the reason, when the file is not one of ours (see
// above), a value in it is malformed, it came from another address (another
// Yahoo mirror; compared without user information), or no session cookie
// (A3 or A1) is left.
SessionLoad load_session(const std::string& path, const std::string& crumb_url, std::int64_t now);

// Drops a loaded session that another User-Agent than `user_agent` obtained
// (Yahoo expects the identity that got the cookie); one saved without a
// User-Agent fits any.
void require_user_agent(SessionLoad& load, std::string_view user_agent);

// Leaves out the cookies of `session` expired at `now`; whether a session
// cookie (A3 or A1) is left.
bool drop_expired_cookies(SavedSession& session, std::int64_t now);

// Whether Netscape cookie lines hold one of Yahoo's session cookies (A3 or
// A1); the API looks at nothing else.
bool has_session_cookie(const std::vector<std::string>& lines);

// Whether `line` is a well-formed Netscape cookie line (7 tab-separated
// fields of printable ASCII, TRUE/FALSE flags, a whole-number expiry, a name)
// of a domain the client talks to for `crumb_url`: Yahoo's (yahoo.com and its
// subdomains) when that address is Yahoo's, else the host of that address
// (a base URL such as the tests' replay server on 127.0.0.1) and its
// subdomains; with or without the leading dot.
bool is_saved_cookie_line(std::string_view line, std::string_view crumb_url);

// Whether `agent` may be sent as a User-Agent taken from the file: printable
// ASCII (0x20-0x7E), at most kMaxSavedUserAgent bytes.
bool is_saved_user_agent(std::string_view agent);

// Whether a crumb, trimmed, has the form Yahoo's crumbs have.
bool is_usable_crumb(std::string_view crumb);

// Whether `crumb` is a crumb as Yahoo hands them out: is_usable_crumb(), and
// printable ASCII.
bool is_saved_crumb(std::string_view crumb);

}  // namespace mds::yahoo
