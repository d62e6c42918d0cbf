// The Yahoo session kept in the cache folder between runs.
#include "yahoo/session_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json/parser.h"

namespace mds::yahoo {
namespace {

struct TempFolder {
  TempFolder()
      : dir(std::filesystem::temp_directory_path() /
            ("mds-auth-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::create_directories(dir);
  }
  ~TempFolder() { std::filesystem::remove_all(dir); }
  std::string session() const { return (dir / std::string(kSessionFile)).string(); }

  std::filesystem::path dir;
};

constexpr const char* kUrl = "https://query1.finance.yahoo.com/v1/test/getcrumb";
constexpr std::int64_t kNow = 1'800'000'000;

std::string cookie(const char* name, std::int64_t expires) {
  return std::string("#HttpOnly_.yahoo.com\tTRUE\t/\tTRUE\t") + std::to_string(expires) + "\t" + name + "\tv";
}

TEST(SavedSession, RoundTripsWithOwnerOnlyMode) {
  const TempFolder folder;
  const std::string path = folder.session();
  const SavedSession session{.crumb = "ptm/idCTN/J",
                             .cookies = {cookie("A3", kNow + 100), cookie("GUC", kNow + 100)}};
  ASSERT_TRUE(save_session(path, kUrl, session));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::optional<SavedSession> loaded = load_session(path, kUrl, kNow);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->crumb, session.crumb);
  EXPECT_EQ(loaded->cookies, session.cookies);
  // Only the session file is left: the temporary one was renamed.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.dir), std::filesystem::directory_iterator()), 1);
}

TEST(SavedSession, IsNotReusedOnceExpiredOrForeign) {
  const TempFolder folder;
  const std::string path = folder.session();
  const struct {
    const char* name;
    SavedSession session;
    const char* url;
    bool reused;
  } cases[] = {
      {"A1 alone is enough", {.crumb = "c", .cookies = {cookie("A1", kNow + 1)}}, kUrl, true},
      {"expired session cookie", {.crumb = "c", .cookies = {cookie("A3", kNow), cookie("GUC", kNow + 99)}}, kUrl, false},
      {"no session cookie", {.crumb = "c", .cookies = {cookie("GUCS", kNow + 99)}}, kUrl, false},
      {"another mirror", {.crumb = "c", .cookies = {cookie("A3", kNow + 99)}}, "http://127.0.0.1:1/v1/test/getcrumb", false},
      {"throttle text as crumb", {.crumb = "Too Many Requests", .cookies = {cookie("A3", kNow + 99)}}, kUrl, false},
      {"empty crumb", {.crumb = "", .cookies = {cookie("A3", kNow + 99)}}, kUrl, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(save_session(path, c.url, c.session)) << c.name;
    EXPECT_EQ(load_session(path, kUrl, kNow).has_value(), c.reused) << c.name;
  }
  // Expired cookies are left out of a reused session.
  ASSERT_TRUE(save_session(path, kUrl, {.crumb = "c", .cookies = {cookie("A3", 0), cookie("GUC", kNow - 1)}}));
  EXPECT_EQ(load_session(path, kUrl, kNow)->cookies, std::vector<std::string>{cookie("A3", 0)});

  for (const char* text : {"", "not json", R"({"crumbUrl":1})", R"({"crumb":"c","cookies":[]})"}) {
    std::ofstream(path) << text;
    EXPECT_FALSE(load_session(path, kUrl, kNow)) << text;
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(load_session(path, kUrl, kNow));
  EXPECT_FALSE(save_session((folder.dir / "missing" / "file").string(), kUrl, {.crumb = "c"}));
}

}  // namespace
}  // namespace mds::yahoo
