// What Yahoo's answers turn into: one row per kind of answer Yahoo gives.
#include "yahoo/reply.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mds::yahoo {
namespace {

// Checks how an HTTP answer turns into either nothing, meaning it is usable, or a Failure with a
// kind and a message. Each test fills an HttpResponse by hand and passes it to reply_failure with
// a label such as "chart of X", which some messages repeat, so nothing goes over the network. A
// table varies status, content type, body and expectation; the other tests cover a response marked
// as stopped by the breaker, an oversized description and the shortening of bodies for messages.
// The tests share no state and can run in any order.
TEST(ReplyFailure, EveryKindOfAnswer) {
  // Used with a 404, where the description becomes the message, and with a 429, where the status
  // wins: the result is RateLimit and the description is not quoted.
  const std::string not_found =
      R"({"chart":{"result":null,"error":{"code":"Not Found","description":"No data found, symbol may be delisted"}}})";
  // Status 400 and code "Bad Request" are the same as for crumb_in_400 below, yet this answer must
  // be NotFound and that one Unauthorized, so status and code alone cannot decide the kind.
  const std::string no_data =
      R"({"chart":{"result":null,"error":{"code":"Bad Request","description":"Data doesn't exist for startDate = 1, endDate = 2"}}})";
  const std::string invalid_crumb =
      R"({"finance":{"result":null,"error":{"code":"Unauthorized","description":"Invalid Crumb"}}})";
  const std::string invalid_cookie =
      R"({"finance":{"result":null,"error":{"code":"Unauthorized","description":"Invalid Cookie"}}})";
  // The text goes on after "Invalid Crumb", so comparing for equality with the shorter wording
  // would miss it. The message keeps the whole description.
  const std::string crumb_in_400 =
      R"({"finance":{"result":null,"error":{"code":"Bad Request","description":"Invalid Crumb. For Developers - https://example"}}})";
  // One page with three results: a BadReply as a 200 where JSON is expected, an HttpError as a
  // 503, and usable as a 404 under kPage.
  const std::string outage = "<!DOCTYPE html><html><body>Will be right back</body></html>";
  const struct {
    const char* name;
    long status;
    const char* content_type;
    std::string body;
    // What the caller wants to read changes the verdict: a 404 is NotFound under kJson but usable
    // under kPage, while a 429 is RateLimit under both.
    Expect expect;
    std::optional<FailureKind> kind;  // nullopt: usable
    // Empty in the usable rows, where the loop moves on before comparing it.
    const char* message;              // the whole message
  } cases[] = {
      {"200 JSON", 200, "application/json;charset=utf-8", "{}", Expect::kJson, std::nullopt, ""},
      {"200 without type", 200, "", "{}", Expect::kJson, std::nullopt, ""},
      {"200 HTML labelled as such", 200, "text/html", outage, Expect::kJson, FailureKind::BadReply,
       "unexpected text/html reply from Yahoo Finance for chart of X: <!DOCTYPE html><html><body>Will be "
       "right back</body></html>"},
      {"401 Invalid Crumb", 401, "application/json", invalid_crumb, Expect::kJson,
       FailureKind::Unauthorized, "Invalid Crumb"},
      {"401 Invalid Cookie", 401, "application/json", invalid_cookie, Expect::kJson,
       FailureKind::Unauthorized, "Invalid Cookie"},
      {"400 refusing the crumb", 400, "application/json", crumb_in_400, Expect::kJson,
       FailureKind::Unauthorized, "Invalid Crumb. For Developers - https://example"},
      {"404 with a description", 404, "application/json", not_found, Expect::kJson,
       FailureKind::NotFound, "No data found, symbol may be delisted"},
      {"400 Data doesn't exist", 400, "application/json", no_data, Expect::kJson,
       FailureKind::NotFound, "Data doesn't exist for startDate = 1, endDate = 2"},
      {"429 Edge", 429, "text/html", "Edge: Too Many Requests", Expect::kJson,
       FailureKind::RateLimit, "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)"},
      {"429 with CR LF", 429, "text/html", "Too Many Requests\r\n", Expect::kJson,
       FailureKind::RateLimit, "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)"},
      {"429 empty", 429, "", "", Expect::kJson, FailureKind::RateLimit,
       "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)"},
      {"429 JSON", 429, "application/json", not_found, Expect::kJson, FailureKind::RateLimit,
       "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)"},
      {"502 text", 502, "text/plain", "upstream connect error or disconnect/reset before headers",
       Expect::kJson, FailureKind::HttpError,
       "HTTP 502 from Yahoo Finance for chart of X: upstream connect error or disconnect/reset before headers"},
      {"503 HTML", 503, "text/html", outage, Expect::kJson, FailureKind::HttpError,
       "HTTP 503 from Yahoo Finance for chart of X: <!DOCTYPE html><html><body>Will be right "
       "back</body></html>"},
      {"500 empty", 500, "", "", Expect::kJson, FailureKind::HttpError,
       "HTTP 500 from Yahoo Finance for chart of X"},
      {"500 whose description throttles", 500, "application/json",
       R"({"finance":{"result":null,"error":{"code":"Internal","description":"Too Many Requests"}}})",
       Expect::kJson, FailureKind::RateLimit, "Too Many Requests"},
      {"503 whose body says rate limit", 503, "text/plain", "Rate limit exceeded", Expect::kJson,
       FailureKind::RateLimit, "HTTP 503 from Yahoo Finance for chart of X: Rate limit exceeded"},
      {"text: a crumb", 200, "text/plain", "haT3oykhHqZ", Expect::kText, std::nullopt, ""},
      {"text: 200 reading 429", 200, "text/plain", "Edge: Too Many Requests\r\n", Expect::kText,
       FailureKind::RateLimit, "Too Many Requests: Yahoo Finance is throttling requests (chart of X)"},
      {"text: 401", 401, "application/json", invalid_cookie, Expect::kText,
       FailureKind::Unauthorized, "Invalid Cookie"},
      {"page: 404 is normal", 404, "text/html", outage, Expect::kPage, std::nullopt, ""},
      {"page: redirect", 302, "", "", Expect::kPage, std::nullopt, ""},
      {"page: 429", 429, "text/html", "Edge: Too Many Requests", Expect::kPage,
       FailureKind::RateLimit, "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)"},
  };
  for (const auto& c : cases) {
    const net::HttpResponse r{.status = c.status, .body = c.body, .content_type = c.content_type};
    const std::optional<Failure> f = reply_failure(r, "chart of X", c.expect);
    // ASSERT and not EXPECT: a mismatch must leave the test here, because the lines below
    // dereference both optionals.
    ASSERT_EQ(f.has_value(), c.kind.has_value()) << c.name;
    if (!f) continue;
    EXPECT_EQ(f->kind(), *c.kind) << c.name;
    EXPECT_EQ(f->message(), c.message) << c.name;
  }
}

TEST(ReplyFailure, OnlyYahoosOwnWordsSayThrottled) {
  // The symbol of the request (a Tokyo code) holds "429": not throttling.
  const net::HttpResponse oops{.status = 500, .body = "oops", .content_type = "text/plain"};
  // The label becomes part of an HttpError's message, so looking for "429" in the finished text
  // would take this 500 for throttling.
  EXPECT_EQ(reply_failure(oops, "quoteSummary of 4290.T")->kind(), FailureKind::HttpError);
  // The 429 that opened the breaker: retrying it would be refused unsent.
  net::HttpResponse opened{.status = 429, .body = "Too Many Requests"};
  // The note must come back word for word as the message, in place of the fixed throttling text
  // that the table expects for a plain 429.
  opened.refusal_note = "Too Many Requests: ...; nothing is sent to Yahoo until 06:05:50 UTC (in 60 s)";
  // The table's 429 rows leave this flag and the note unset and give RateLimit; with them set, the
  // same status must give BreakerOpen.
  opened.sending_stopped = true;
  const std::optional<Failure> f = reply_failure(opened, "chart of X");
  EXPECT_EQ(f->kind(), FailureKind::BreakerOpen);
  EXPECT_EQ(f->message(), opened.refusal_note);
}

TEST(ReplyFailure, ALongDescriptionIsQuotedShort) {
  // A megabyte of description, with a two-byte character across the cut:
  // the failure quotes its start, ending before that character.
  const std::string description =
      std::string(kLongestDescription - 1, 'x') + "\u00e9" + std::string(1 << 20, 'y');
  // The description can be spliced into the JSON as it is, since none of its characters needs
  // escaping.
  net::HttpResponse response{.status = 404, .body = R"({"chart":{"result":null,"error":{"code":"Not Found","description":")" +
                                                   description + R"("}}})"};
  response.content_type = "application/json";
  const std::optional<Failure> f = reply_failure(response, "chart of X");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind(), FailureKind::NotFound);
  // The first byte of the two-byte character would just fit as byte kLongestDescription, but the
  // second would not, and half a character is invalid UTF-8. The dots come on top of the limit, so
  // the message is kLongestDescription + 2 bytes long.
  EXPECT_EQ(f->message(), std::string(kLongestDescription - 1, 'x') + "...");
  // Text within the limit comes back unchanged, without dots.
  EXPECT_EQ(quoted_description("short"), "short");
}

TEST(BodyExcerpt, OneLineWithoutTrailingSpace) {
  // CR and LF each become a space, hence the two between a and b, and the tab becomes one; the
  // spaces and the newline at the end are dropped.
  EXPECT_EQ(body_excerpt("a\r\nb\tc  \n"), "a  b c");
  // Without a second argument the limit is 100 bytes.
  EXPECT_EQ(body_excerpt(std::string(150, 'x')).size(), 100u);
  // The cut leaves no dots, unlike that of a long description.
  EXPECT_EQ(body_excerpt("abcdef", 3), "abc");
}

}  // namespace
}  // namespace mds::yahoo
