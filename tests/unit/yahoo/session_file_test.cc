// The Yahoo session kept in the cache folder between runs: written atomically
// and privately, and read only when the file is one of ours and every value
// in it has the form the client writes.
#include "yahoo/session_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "json/value.h"
#include "json/writer.h"
#include "temp_folder.h"

namespace mds::yahoo {
namespace {

// A folder of the test's own, with the session file's path in it.
struct SessionFolder : testing::TempFolder {
  SessionFolder() : TempFolder("mds-auth") {}
  // Takes the name from the constant of the code under test, so the tests follow if the file is
  // renamed.
  std::string session() const { return path(kSessionFile); }
};

constexpr const char* kUrl = "https://query1.finance.yahoo.com/v1/test/getcrumb";
constexpr const char* kReplayUrl = "http://127.0.0.1:8123/v1/test/getcrumb";
constexpr const char* kAgent = "Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0.0.0";
// The time handed to load_session. Expiries are written relative to it, so the results do not
// depend on the real clock.
constexpr std::int64_t kNow = 1'800'000'000;

// Builds one line of a Netscape cookie jar: domain, subdomain flag, path, secure flag, expiry,
// name and value, separated by tabs. The prefix #HttpOnly_ marks an HttpOnly cookie and is not a
// comment. An expiry of 0 means a cookie without an end date, so it does not count as expired at
// kNow.
std::string cookie(const char* name, std::int64_t expires, const char* domain = "#HttpOnly_.yahoo.com") {
  return std::string(domain) + "\tTRUE\t/\tTRUE\t" + std::to_string(expires) + "\t" + name + "\tv";
}

// A file that cannot be opened gives an empty string and no failure of its own.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `text` to `path` with exactly `mode`.
void write_file(const std::string& path, const std::string& text, mode_t mode = 0600) {
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // the mode changes. That order also lets a case end with a read-only file.
  std::ofstream(path, std::ios::binary) << text;
  // The mode is set explicitly because the umask would cut the mode of a new file and an existing
  // file would keep its old one. A failed ASSERT leaves only this helper; the calling test goes
  // on.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The fields of a session file as the client writes them, a good one by default.
struct Fields {
  // Held as JSON values rather than strings, so that a case can put a number or null where text
  // belongs.
  json::Value crumb_url = kUrl;
  json::Value crumb = "ptm/idCTN/J";
  json::Array cookies = {cookie("A3", kNow + 100), cookie("GUC", kNow + 100, ".yahoo.com")};
  json::Value user_agent = kAgent;
};

// Writes the JSON directly instead of calling save_session, which leaves out bad cookies and
// blanks a bad User-Agent and so could not produce the malformed files needed below.
std::string session_text(const Fields& f) {
  return json::to_string(json::Object{
      {"crumbUrl", f.crumb_url}, {"crumb", f.crumb}, {"cookies", f.cookies}, {"userAgent", f.user_agent}});
}

TEST(SavedSession, RoundTripsWithOwnerOnlyModeWhateverTheUmask) {
  const SessionFolder folder;
  const std::string path = folder.session();
  const SavedSession session{.crumb = "ptm/idCTN/J",
                             .cookies = {cookie("A3", kNow + 100), cookie("GUC", kNow + 100)},
                             .user_agent = kAgent};
  // 0777 is the telling case: a file created with 0600 under it gets no permission bits at all
  // (0600 & ~0777 = 0), so the expected 0600 is reached only if the mode is set after creation.
  // The later rounds also save over the file of the round before.
  for (const mode_t umask : {0000, 0022, 0777}) {
    const mode_t before = ::umask(umask);
    // The result is kept and checked only after the umask is restored. The umask belongs to the
    // whole process, and an ASSERT that returned early would leave it changed for the tests that
    // follow.
    const bool saved = save_session(path, kUrl, session);
    ::umask(before);
    ASSERT_TRUE(saved) << umask;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << umask;
    const SessionLoad loaded = load_session(path, kUrl, kNow);
    ASSERT_TRUE(loaded.session) << loaded.status;
    EXPECT_EQ(loaded.status, "used");
    EXPECT_EQ(loaded.session->crumb, session.crumb);
    EXPECT_EQ(loaded.session->cookies, session.cookies);
    EXPECT_EQ(loaded.session->user_agent, session.user_agent);
  }
  // Only the session file is left: the temporary one was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.dir), std::filesystem::directory_iterator()), 1);
}

TEST(SavedSession, KeepsNoCredentialsOfTheAddress) {
  const SessionFolder folder;
  const std::string path = folder.session();
  const std::string with_password = "http://user:pa@ss@127.0.0.1:8123/v1/test/getcrumb";
  ASSERT_TRUE(save_session(path, with_password,
                           {.crumb = "c", .cookies = {cookie("A3", 0, "127.0.0.1")}, .user_agent = kAgent}));
  const std::string text = read_text(path);
  // The space after the colon is part of the searched text, so this check also depends on the
  // layout the JSON writer produces.
  EXPECT_NE(text.find(R"("crumbUrl": "http://127.0.0.1:8123/v1/test/getcrumb")"), std::string::npos) << text;
  EXPECT_EQ(text.find("pa@ss"), std::string::npos) << text;
  // Compared without user information: the file serves the address with or without it.
  EXPECT_EQ(load_session(path, with_password, kNow).status, "used");
  EXPECT_EQ(load_session(path, kReplayUrl, kNow).status, "used");
}

TEST(SavedSession, StoresOnlyWhatItWouldReadBack) {
  const SessionFolder folder;
  const std::string path = folder.session();
  // Cookies of other domains and malformed lines are left out; a User-Agent
  // that could not be read back is stored empty (no identity to keep).
  ASSERT_TRUE(save_session(path, kUrl,
                           {.crumb = "c",
                            .cookies = {cookie("A3", 0), cookie("X", 0, ".example.com"), "ALL"},
                            .user_agent = "Mozilla/5.0\r\nX-Injected: yes"}));
  // The filtering on saving matters because load_session refuses a whole file for one bad cookie
  // or a bad User-Agent. Without it, a stray .example.com cookie would cost the session its reuse.
  const SessionLoad loaded = load_session(path, kUrl, kNow);
  ASSERT_TRUE(loaded.session) << loaded.status;
  EXPECT_EQ(loaded.session->cookies, std::vector<std::string>{cookie("A3", 0)});
  EXPECT_EQ(loaded.session->user_agent, "");
}

TEST(SavedSession, IsNotReusedOnceExpiredOrForeign) {
  const SessionFolder folder;
  const std::string path = folder.session();
  const struct {
    const char* name;
    // The rows leave user_agent out, so it is saved empty; the first row shows that such a session
    // is still used.
    SavedSession session;
    const char* url;
    const char* status;
  } cases[] = {
      {"A1 alone is enough", {.crumb = "c", .cookies = {cookie("A1", kNow + 1)}}, kUrl, "used"},
      {"expired session cookie", {.crumb = "c", .cookies = {cookie("A3", kNow), cookie("GUC", kNow + 99)}}, kUrl,
       "not used: session cookie expired"},
      {"no session cookie", {.crumb = "c", .cookies = {cookie("GUCS", kNow + 99)}}, kUrl,
       "not used: no session cookie"},
      {"another mirror", {.crumb = "c", .cookies = {cookie("A3", kNow + 99, "127.0.0.1")}},
       "http://127.0.0.1:1/v1/test/getcrumb", "not used: saved for another address"},
      {"throttle text as crumb", {.crumb = "Too Many Requests", .cookies = {cookie("A3", kNow + 99)}}, kUrl,
       "not used: bad crumb"},
      {"empty crumb", {.crumb = "", .cookies = {cookie("A3", kNow + 99)}}, kUrl, "not used: bad crumb"},
  };
  // Each row is saved under its own address but loaded for kUrl, which is how "another mirror"
  // comes to differ. The expiry limit is exact: A3 ending at kNow is expired, even beside a GUC
  // that lives on, while A1 ending at kNow + 1 is good.
  for (const auto& c : cases) {
    // Saving succeeds for the refused rows too, bad crumbs included: the crumb, the expiry and the
    // address are judged on loading.
    ASSERT_TRUE(save_session(path, c.url, c.session)) << c.name;
    const SessionLoad loaded = load_session(path, kUrl, kNow);
    EXPECT_EQ(loaded.status, c.status) << c.name;
    EXPECT_EQ(loaded.session.has_value(), loaded.status == "used") << c.name;
  }
  // Expired cookies are left out of a reused session.
  ASSERT_TRUE(save_session(path, kUrl, {.crumb = "c", .cookies = {cookie("A3", 0), cookie("GUC", kNow - 1)}}));
  // A3 with expiry 0 stays and GUC, which ended a second before kNow, goes. An expired cookie
  // other than the session cookie does not spoil the session.
  EXPECT_EQ(load_session(path, kUrl, kNow).session->cookies, std::vector<std::string>{cookie("A3", 0)});
  // A missing parent folder is reported by the return value; save_session neither creates it nor
  // throws.
  EXPECT_FALSE(save_session((folder.dir / "missing" / "file").string(), kUrl, {.crumb = "c"}));
}

// Every kind of file that may lie where the session is kept, and every
// malformed value: each is answered at once (a FIFO or a device must not
// block the read) with no session and its reason, or used when it is good.
TEST(SavedSession, IsReadOnlyFromAFileOfOursWithWellFormedValues) {
  const SessionFolder folder;
  const std::string path = folder.session();
  // A good file next to the session's path, the target of a link case. Since its content would be
  // accepted, a refusal there is due to the link alone.
  const std::string target = folder.path("target.json");
  write_file(target, session_text({}));
  using Make = std::function<void(const std::string&)>;
  const auto file = [](const Fields& fields, mode_t mode = 0600) -> Make {
    // Captures by copy, because the Fields given in a table row are temporaries that are gone by
    // the time the loop calls the maker.
    return [=](const std::string& p) { write_file(p, session_text(fields), mode); };
  };
  // A good session padded with spaces to `size` bytes.
  const auto padded = [](std::size_t size) -> Make {
    return [=](const std::string& p) {
      std::string text = session_text({});
      // White space after the value is still valid JSON, so only the size can decide: exactly
      // kMaxSessionFileSize bytes are accepted and one more is refused.
      text.resize(size, ' ');
      write_file(p, text);
    };
  };
  // Copies only the pointer, so it must be given text that outlives the table, as string literals
  // do.
  const auto raw = [](const char* text) -> Make { return [=](const std::string& p) { write_file(p, text); }; };
  // Put first in several bad-cookie rows, so that the refusal comes from the entry beside it and
  // not from a lacking session cookie.
  const std::string good_a3 = cookie("A3", kNow + 100);
  // Most rows change one thing about a good file, so the status can be traced to it. The over-long
  // values are a crumb of 33 characters and a User-Agent of 12 + 501 = 513.
  const struct {
    const char* name;
    Make make;
    const char* status;
    // The address load_session is asked for. A row for the replay server sets it together with
    // crumb_url; otherwise the file would be refused as saved for another address.
    const char* url = kUrl;
    bool needs_root = false;
  } cases[] = {
      {.name = "good file", .make = file({}), .status = "used"},
      {.name = "no file", .make = [](const std::string&) {}, .status = "none"},
      {.name = "64 KB", .make = padded(kMaxSessionFileSize), .status = "used"},
      {.name = "read-only", .make = file({}, 0400), .status = "used"},
      {.name = "readable by all", .make = file({}, 0644), .status = "used"},
      {.name = "no userAgent", .make = raw(R"({"crumbUrl": "https://query1.finance.yahoo.com/v1/test/getcrumb",)"
                                           R"( "crumb": "c", "cookies": ["#HttpOnly_.yahoo.com\tTRUE\t/\tTRUE\t0\tA3\tv"]})"),
       .status = "used"},
      {.name = "replay server's host-only cookie", .make = file({.crumb_url = kReplayUrl,
                                                                .cookies = {cookie("A3", 0, "127.0.0.1")}}),
       .status = "used", .url = kReplayUrl},
      // What lies there is not a file of ours.
      {.name = "FIFO", .make = [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       .status = "not used: not a regular file"},
      {.name = "folder", .make = [](const std::string& p) { std::filesystem::create_directory(p); },
       .status = "not used: not a regular file"},
      {.name = "symbolic link to a good file",
       .make = [&](const std::string& p) { std::filesystem::create_symlink(target, p); },
       .status = "not used: a symbolic link"},
      {.name = "symbolic link to /dev/zero",
       .make = [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       .status = "not used: a symbolic link"},
      {.name = "64 KB + 1", .make = padded(kMaxSessionFileSize + 1), .status = "not used: larger than 64 KB"},
      {.name = "group-writable", .make = file({}, 0620), .status = "not used: writable by group or others"},
      {.name = "other-writable", .make = file({}, 0602), .status = "not used: writable by group or others"},
      {.name = "owned by another user",
       .make = [&](const std::string& p) {
         write_file(p, session_text({}));
         // Must follow the writing, and needs root, hence needs_root on this row.
         ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
       },
       .status = "not used: owned by another user", .needs_root = true},
      // The file is ours, a value in it is not of the form the client writes.
      {.name = "not JSON", .make = raw("{\"crumb\": "), .status = "not used: unreadable JSON"},
      {.name = "not an object", .make = raw("[]"), .status = "not used: unreadable JSON"},
      {.name = "empty", .make = raw(""), .status = "not used: unreadable JSON"},
      {.name = "CR LF in userAgent", .make = file({.user_agent = "Mozilla/5.0\r\nX-Injected: yes"}),
       .status = "not used: bad userAgent"},
      {.name = "tab in userAgent", .make = file({.user_agent = "Mozilla/5.0\t(X11)"}),
       .status = "not used: bad userAgent"},
      {.name = "non-ASCII userAgent", .make = file({.user_agent = "Mozilla/5.0 (X11) \xc3\xa9"}),
       .status = "not used: bad userAgent"},
      {.name = "userAgent too long", .make = file({.user_agent = "Mozilla/5.0 " + std::string(501, 'x')}),
       .status = "not used: bad userAgent"},
      {.name = "userAgent not text", .make = file({.user_agent = 5}), .status = "not used: bad userAgent"},
      {.name = "cookie of 6 fields", .make = file({.cookies = {good_a3, ".yahoo.com\tTRUE\t/\tTRUE\t0\tB"}}),
       .status = "not used: bad cookie"},
      {.name = "cookie of 8 fields", .make = file({.cookies = {good_a3 + "\tx"}}), .status = "not used: bad cookie"},
      {.name = "cookie of a foreign domain", .make = file({.cookies = {good_a3, cookie("B", 0, ".example.com")}}),
       .status = "not used: bad cookie"},
      {.name = "cookie of a look-alike domain", .make = file({.cookies = {cookie("A3", 0, "evilyahoo.com")}}),
       .status = "not used: bad cookie"},
      {.name = "Yahoo cookie for a base URL", .make = file({.crumb_url = kReplayUrl, .cookies = {good_a3}}),
       .status = "not used: bad cookie", .url = kReplayUrl},
      {.name = "CR LF in a cookie", .make = file({.cookies = {good_a3 + "\r\nX-Injected: yes"}}),
       .status = "not used: bad cookie"},
      {.name = "control character in a cookie", .make = file({.cookies = {cookie("A3\x01", 0)}}),
       .status = "not used: bad cookie"},
      {.name = "expiry not a number", .make = file({.cookies = {".yahoo.com\tTRUE\t/\tTRUE\t12x\tA3\tv"}}),
       .status = "not used: bad cookie"},
      {.name = "jar command as a cookie", .make = file({.cookies = {good_a3, "ALL"}}), .status = "not used: bad cookie"},
      {.name = "cookie not text", .make = file({.cookies = {good_a3, 7}}), .status = "not used: bad cookie"},
      {.name = "cookies not a list", .make = raw(R"({"crumbUrl": "https://query1.finance.yahoo.com/v1/test/getcrumb",)"
                                                 R"( "crumb": "c", "cookies": "A3"})"),
       .status = "not used: bad cookie list"},
      {.name = "crumb with white space", .make = file({.crumb = "ptm idCTN"}), .status = "not used: bad crumb"},
      {.name = "HTML as crumb", .make = file({.crumb = "<html>"}), .status = "not used: bad crumb"},
      {.name = "crumb too long", .make = file({.crumb = std::string(33, 'a')}), .status = "not used: bad crumb"},
      {.name = "crumb with DEL", .make = file({.crumb = "ptm\x7f"}), .status = "not used: bad crumb"},
      {.name = "crumb not text", .make = file({.crumb = json::Value()}), .status = "not used: bad crumb"},
      {.name = "crumbUrl not text", .make = file({.crumb_url = 1}), .status = "not used: bad crumbUrl"},
  };
  for (const auto& c : cases) {
    // Passes over the one row with a printed note; GTEST_SKIP would return from the test and drop
    // the rows after it.
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": only root can give a file to another user\n";
      continue;
    }
    // Clears whatever the last row left, folders included. A leftover FIFO would block the next
    // write, and a leftover link would send it into its target. remove_all removes a link itself,
    // not what it points to, so target.json survives.
    std::filesystem::remove_all(path);
    c.make(path);
    const SessionLoad loaded = load_session(path, c.url, kNow);
    EXPECT_EQ(loaded.status, c.status) << c.name;
    // Ties the two results together: a session is present exactly when the status is "used", so no
    // refusal hands out values.
    EXPECT_EQ(loaded.session.has_value(), loaded.status == "used") << c.name;
  }
}

TEST(SavedSession, KeepsOnlyASessionOfTheUserAgentInUse) {
  // Builds the result of a load by hand, without a file, since require_user_agent works on the
  // SessionLoad alone and changes it in place.
  const auto loaded = [](const char* saved_agent) {
    return SessionLoad{.session = SavedSession{.crumb = "c", .user_agent = saved_agent},
                       .status = std::string(kSessionUsed)};
  };
  SessionLoad same = loaded(kAgent);
  require_user_agent(same, kAgent);
  EXPECT_EQ(same.status, "used");
  SessionLoad unknown = loaded("");  // saved without one: fits any
  require_user_agent(unknown, kAgent);
  EXPECT_EQ(unknown.status, "used");
  SessionLoad other = loaded("Mozilla/5.0 (other)");
  require_user_agent(other, kAgent);
  // A mismatch must change both parts: the status gives the reason, and the session is removed so
  // that its crumb cannot be used with another User-Agent.
  EXPECT_EQ(other.status, "not used: saved for another User-Agent");
  EXPECT_FALSE(other.session);
}

}  // namespace
}  // namespace mds::yahoo
