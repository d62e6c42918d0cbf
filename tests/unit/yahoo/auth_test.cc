// The crumb of a getcrumb answer.
#include "yahoo/auth.h"

#include <gtest/gtest.h>

#include <string>

#include "failure_of.h"

namespace mds::yahoo {
namespace {

using testing::failure_of;

// A crumb is returned without its trailing line break. Throttling has to be recognised in a 200
// body, whatever its case, before the body is judged as a crumb: "too many requests" contains
// spaces and would otherwise count as BadReply, like "two words". Blank bodies, markup, JSON and a
// run of 33 letters are refused too.
TEST(CrumbFrom, AcceptsOnlyCrumbs) {
  const struct {
    long status;
    std::string body;
    const char* crumb;  // nullptr: refused with `kind`
    // Read only when crumb is nullptr; the accepted rows leave it value-initialised.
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
      // The returned crumb is dropped, as only the failure matters here.
      const Failure f = failure_of([&] { crumb_from(response); });
      EXPECT_EQ(f.kind(), c.kind) << c.status << " " << c.body;
      if (c.kind == FailureKind::RateLimit) {
        // The phrase must be present even where the body lacks it, as with the empty 429 or the
        // lower-case 200, so the message cannot be just a copy of the body.
        EXPECT_NE(std::string(f.what()).find("Too Many Requests"), std::string::npos) << c.body;
      }
    }
  }
  // Crumbs hold "/" and the like; in a query they are percent-encoded.
  EXPECT_EQ(url_escape("ptm/idCTN/J+x="), "ptm%2FidCTN%2FJ%2Bx%3D");
}

}  // namespace
}  // namespace mds::yahoo
