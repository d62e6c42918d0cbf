// The consent pages: which redirects belong to them, and the form that accepts them.
#include "yahoo/session_consent.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/failure.h"
#include "failure_of.h"
#include "fixtures.h"
#include "json/parser.h"
#include "net/http.h"
#include "replay_process.h"

namespace mds::yahoo {
namespace {

// Checks two functions that work on text alone and then the walk that uses the network.
// is_consent_hop is run over a table of addresses, consent_form over a recorded page and small
// hand-written ones, and accept_consent against a replay server that answers with a scripted
// redirect. The tests share no state, so they can run in any order.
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
  // The address is printed with a failure because the rows have no names, and EXPECT lets the rest
  // of the table run after a wrong one.
  for (const auto& c : cases) EXPECT_EQ(is_consent_hop(c.url), c.hop) << c.url;
}

TEST(ConsentForm, PostsTheRecordedAnswer) {
  // The recorded form, accepted as the browser did.
  const std::string html = testing::fixture_body("yahoo-finance2/getCrumb-quote-AAPL-collectConsent.html.json");
  // Read whole rather than through fixture_body, since the expected text is in the request half of
  // the recording.
  std::ifstream in(std::string(MDS_FIXTURES_DIR) + "/yahoo-finance2/getCrumb-quote-AAPL-collectConsentSubmit.json");
  std::stringstream text;
  text << in.rdbuf();
  const std::optional<json::Value> submit = json::parse(text.str());
  ASSERT_TRUE(submit);
  const json::Value* posted = submit->find("request")->find("bodyText");
  ASSERT_NE(posted, nullptr);
  // An empty optional equals no string, so a form that is not recognised fails here without being
  // dereferenced.
  EXPECT_EQ(consent_form(html), posted->as_string());

  // Pages without the consent form are not posted.
  EXPECT_EQ(consent_form("<html><body>Apple Inc. (AAPL)</body></html>"), std::nullopt);
  // A hidden input alone does not make a consent form: this one has neither method="post" nor a
  // sessionId.
  EXPECT_EQ(consent_form(R"(<form action="/search"><input type="hidden" name="p" value="x"></form>)"),
            std::nullopt);
  // The value is decoded from HTML and then encoded for the form: "a&amp;amp;b" is not what is
  // read, but a&b, whose & is posted as %26. The text input q is left out, and agree=agree is
  // added twice.
  EXPECT_EQ(consent_form(R"(<form method="post"><input type='hidden' name='sessionId' value='a&amp;b'>)"
                         R"(<input type="text" name="q" value="no"></form>)"),
            "sessionId=a%26b&agree=agree&agree=agree");
}

// A fresh folder for one test, removed afterwards.

TEST(AcceptConsent, ARedirectToAnotherSchemeIsRefusedBeforeItIsFollowed) {
  testing::ReplayProcess replay;
  // The host and path are those of a consent page in the table above, so it is the scheme that
  // makes this target unacceptable.
  replay.control("scenario", R"([{"path":"/quote/AAPL","status":302,"body":"",)"
                             R"("headers":{"Location":"ftp://guce.yahoo.com/consent?x=1"}}])");
  net::HttpClient http(replay.http_config());
  const Failure f =
      testing::failure_of([&] { accept_consent(http, replay.base_url() + "/quote/AAPL"); });
  EXPECT_EQ(f.kind(), FailureKind::BadReply);
  EXPECT_EQ(f.message(),
            "Yahoo redirected the consent pages to an address of an unsupported scheme ('ftp')");
}

}  // namespace
}  // namespace mds::yahoo
