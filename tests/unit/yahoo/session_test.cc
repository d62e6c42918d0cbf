// The crumb of a getcrumb answer.
#include "yahoo/session.h"

#include <gtest/gtest.h>

#include <string>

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
    const net::HttpResponse response{.status = c.status, .body = c.body};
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
  EXPECT_EQ(net::url_escape("ptm/idCTN/J+x="), "ptm%2FidCTN%2FJ%2Bx%3D");
}

TEST(SessionCookieFailure, NamesTheDnsFilterOnlyWhenTheCookieHostAloneWasUnresolved) {
  const std::string no_cookie =
      "Yahoo Finance set no session cookie (neither fc.yahoo.com nor the consent pages)";
  const struct {
    bool unresolved;
    FailureKind kind;
    NetworkCause cause;
    std::string message;
    bool hinted;
  } cases[] = {
      {true, FailureKind::Unauthorized, NetworkCause::kNone, no_cookie, true},
      {true, FailureKind::HttpError, NetworkCause::kNone, "HTTP 503 from Yahoo Finance for the Yahoo consent pages",
       true},
      {true, FailureKind::Network, NetworkCause::kConnect, "could not connect to the server (https://finance.yahoo.com:443)",
       true},
      {false, FailureKind::Unauthorized, NetworkCause::kNone, no_cookie, false},  // fc.yahoo.com answered or failed otherwise
      // Throttling has its own text; no host resolving means no name service at all.
      {true, FailureKind::RateLimit, NetworkCause::kNone, "Too Many Requests", false},
      {true, FailureKind::Network, NetworkCause::kNameLookup,
       "could not resolve the host name (https://finance.yahoo.com:443)", false},
      // The cause is read, not the words.
      {true, FailureKind::Network, NetworkCause::kConnect, "could not resolve host", true},
  };
  for (const auto& c : cases) {
    const Failure f =
        session_cookie_failure(Failure(c.kind, c.message, c.cause), c.unresolved, "https://fc.yahoo.com/");
    EXPECT_EQ(f.kind(), c.kind) << c.message;
    EXPECT_EQ(f.network_cause(), c.cause) << c.message;
    const std::string text = f.what();
    EXPECT_TRUE(text.starts_with(c.message)) << text;
    if (c.hinted) {
      EXPECT_EQ(text.substr(c.message.size()),
                "; fc.yahoo.com could not be resolved while other Yahoo hosts were: an ad-blocking DNS filter "
                "(Pi-hole, AdGuard, NextDNS, a router's or a browser's) usually blocks it; allow fc.yahoo.com "
                "there");
    } else {
      EXPECT_EQ(text, c.message);
    }
  }
  // A base URL's user information is not the host named.
  const Failure f = session_cookie_failure(Failure(FailureKind::Unauthorized, no_cookie), true,
                                           "http://alice:s3cret@127.0.0.1:8123/");
  EXPECT_EQ(std::string(f.what()).find("alice"), std::string::npos) << f.what();
  EXPECT_NE(std::string(f.what()).find("; 127.0.0.1 could not be resolved"), std::string::npos) << f.what();
}

}  // namespace
}  // namespace mds::yahoo
