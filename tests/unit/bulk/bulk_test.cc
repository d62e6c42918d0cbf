// What the bulk methods share: the rule that tells Yahoo's throttling from
// other failures. Their params and retries are seen through the methods'
// own tests.
#include "bulk/bulk.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace mds::bulk {
namespace {

TEST(IsRateLimit, RecognisesThrottlingByKindOrMessage) {
  const struct {
    const char* kind;  // nullptr: not an mds::Failure
    const char* message;
    bool throttled;
  } cases[] = {
      {"RateLimit", "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)", true},
      {"YFRateLimitError", "slow down", true},
      {"RATELIMIT", "", true},
      {"HttpError", "HTTP 429 from Yahoo Finance for quoteSummary of X", true},
      {"HttpError", "Edge: TOO MANY REQUESTS", true},
      {"BadReply", "rate limit exceeded", true},
      {nullptr, "error 429", true},
      {nullptr, "Too many requests", true},
      {"NotFound", "Quote not found for symbol: NOPE", false},
      {"Unauthorized", "Invalid Crumb", false},
      {"Network", "Could not resolve host", false},
      {"Rate", "limited", false},
      {nullptr, "timeout", false},
  };
  for (const auto& c : cases) {
    const bool throttled =
        c.kind ? _is_rate_limit(c.kind, c.message) : _is_rate_limit(std::runtime_error(c.message));
    EXPECT_EQ(throttled, c.throttled) << (c.kind ? c.kind : "-") << " " << c.message;
  }
}

}  // namespace
}  // namespace mds::bulk
