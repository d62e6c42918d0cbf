// Yahoo's cookie and crumb: crumb validation, the consent pages' redirects
// and form, and the session kept in the cache folder.
#include "yahoo/auth.h"
#include "yahoo/consent.h"
#include "yahoo/session_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures.h"
#include "json/parser.h"
#include "failure_of.h"

namespace mds::yahoo {
namespace {

using testing::failure_of;

TEST(CrumbFrom, AcceptsOnlyCrumbs) {
  const struct {
    long status;
    std::string body;
    const char* crumb;  // nullptr: refused with `kind`
    FailureKind kind{};
  } cases[] = {
      {200, "haT3oykhHqZ", "haT3oykhHqZ", {}},
      {200, "ptm/idCTN/J", "ptm/idCTN/J", {}},
      {200, "oXbUtz7LglG\r\n", "oXbUtz7LglG", {}},
      // Throttling, as a status or as the body of a 200.
      {429, "", nullptr, FailureKind::RateLimit},
      {429, "Edge: Too Many Requests", nullptr, FailureKind::RateLimit},
      {200, "Too Many Requests", nullptr, FailureKind::RateLimit},
      {200, "Edge: Too Many Requests\r\n", nullptr, FailureKind::RateLimit},
      {200, "too many requests", nullptr, FailureKind::RateLimit},
      {401, R"({"finance":{"result":null,"error":{"code":"Unauthorized","description":"Invalid Cookie"}}})",
       nullptr, FailureKind::Unauthorized},
      {200, "", nullptr, FailureKind::BadReply},
      {200, " \r\n", nullptr, FailureKind::BadReply},
      {200, "<!DOCTYPE html><html><body>Will be right back</body></html>", nullptr, FailureKind::BadReply},
      {200, R"({"finance":{"result":null,"error":null}})", nullptr, FailureKind::BadReply},
      {200, "two words", nullptr, FailureKind::BadReply},
      {200, std::string(33, 'a'), nullptr, FailureKind::BadReply},
      {502, "upstream connect error", nullptr, FailureKind::HttpError},
  };
  for (const auto& c : cases) {
    const HttpResponse response{.status = c.status, .body = c.body};
    if (c.crumb != nullptr) {
      EXPECT_EQ(crumb_from(response), c.crumb) << c.body;
    } else {
      const Failure f = failure_of([&] { crumb_from(response); });
      EXPECT_EQ(f.kind(), c.kind) << c.status << " " << c.body;
      if (c.kind == FailureKind::RateLimit) {
        EXPECT_NE(std::string(f.what()).find("Too Many Requests"), std::string::npos) << c.body;
      }
    }
  }
  // Crumbs hold "/" and the like; in a query they are percent-encoded.
  EXPECT_EQ(url_escape("ptm/idCTN/J+x="), "ptm%2FidCTN%2FJ%2Bx%3D");
}

TEST(IsConsentHop, FollowsOnlyTheConsentPages) {
  const struct {
    const char* url;
    bool hop;
  } cases[] = {
      {"https://guce.yahoo.com/consent?brandType=nonEu&gcrumb=Xvxf4hA&done=https%3A%2F%2Ffinance.yahoo.com", true},
      {"https://consent.yahoo.com/v2/collectConsent?sessionId=3_cc-session_dcf3", true},
      {"https://guce.yahoo.com/copyConsent?sessionId=3_cc&lang=en-GB", true},
      {"https://finance.yahoo.com/quote/AAPL?guccounter=1", true},
      {"https://finance.yahoo.com/quote/AAPL?_guc_consent_skip=1786264418", true},
      // The same pages on a mirror's host.
      {"http://127.0.0.1:8123/consent?brandType=nonEu&done=x", true},
      {"http://127.0.0.1:8123/v2/collectConsent?sessionId=1", true},
      {"http://127.0.0.1:8123/quote/AAPL?guccounter=2", true},
      // The end of the flow and anything else.
      {"https://finance.yahoo.com/quote/AAPL/", false},
      {"https://finance.yahoo.com/quote/AAPL?p=AAPL", false},
      {"https://finance.yahoo.com/quote/AAPL?notguccounter=1", false},
      {"https://www.yahoo.com/", false},
      {"/quote/AAPL?guccounter=1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_consent_hop(c.url), c.hop) << c.url;
}

TEST(ConsentForm, PostsTheRecordedAnswer) {
  // The recorded form, accepted as the browser did.
  const std::string html = testing::fixture_body("yahoo-finance2/getCrumb-quote-AAPL-collectConsent.html.json");
  std::ifstream in(std::string(MDS_FIXTURES_DIR) + "/yahoo-finance2/getCrumb-quote-AAPL-collectConsentSubmit.json");
  std::stringstream text;
  text << in.rdbuf();
  const std::optional<json::Value> submit = json::parse(text.str());
  ASSERT_TRUE(submit);
  const json::Value* posted = submit->find("request")->find("bodyText");
  ASSERT_NE(posted, nullptr);
  EXPECT_EQ(consent_form(html), posted->as_string());

  // Pages without the consent form are not posted.
  EXPECT_EQ(consent_form("<html><body>Apple Inc. (AAPL)</body></html>"), std::nullopt);
  EXPECT_EQ(consent_form(R"(<form action="/search"><input type="hidden" name="p" value="x"></form>)"),
            std::nullopt);
  EXPECT_EQ(consent_form(R"(<form method="post"><input type='hidden' name='sessionId' value='a&amp;b'>)"
                         R"(<input type="text" name="q" value="no"></form>)"),
            "sessionId=a%26b&agree=agree&agree=agree");
}

// A fresh folder for one test, removed afterwards.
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
