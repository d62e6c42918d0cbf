// The Yahoo session (cookies and crumb) as kept in the cache folder between
// runs, and what makes a cookie jar hold a session.
#pragma once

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

// Writes the session obtained from `crumb_url` to `path` atomically (a
// temporary file, then a rename) with mode 0600. Returns false when it could
// not be written.
bool save_session(const std::string& path, const std::string& crumb_url, const SavedSession& session);

// The session saved at `path` for `crumb_url`, without the cookies expired
// at `now` (Unix seconds); nullopt when there is none, it came from another
// address (another Yahoo mirror), its crumb is unusable or no session cookie
// (A3 or A1) is left.
std::optional<SavedSession> load_session(const std::string& path, const std::string& crumb_url,
                                         std::int64_t now);

// Whether Netscape cookie lines hold one of Yahoo's session cookies (A3 or
// A1); the API looks at nothing else.
bool has_session_cookie(const std::vector<std::string>& lines);

}  // namespace mds::yahoo
