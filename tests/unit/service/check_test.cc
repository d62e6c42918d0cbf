// The connection check's reading of failures: which case a person is told.
#include "service/check.h"

#include <gtest/gtest.h>

#include <string>

namespace mds::service {
namespace {

TEST(Check, ClassifiesFailuresByKindAndTransportText) {
  struct Row {
    FailureKind kind;
    std::string message;
    CheckStep step;
    CheckProblem expected;
  };
  const Row rows[] = {
      {FailureKind::Network, "Could not resolve host: query2.finance.yahoo.com (https://query2.finance.yahoo.com/v8/finance/chart/AAPL)", CheckStep::kChart, CheckProblem::kDns},
      {FailureKind::Network, "Could not resolve proxy: proxy.corp (https://fc.yahoo.com/)", CheckStep::kSession, CheckProblem::kDns},
      {FailureKind::Network, "Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server (http://127.0.0.1:9/)", CheckStep::kChart, CheckProblem::kConnect},
      {FailureKind::Network, "Connection timed out after 10001 milliseconds (https://query2.finance.yahoo.com/v8/finance/chart/AAPL)", CheckStep::kChart, CheckProblem::kConnect},
      {FailureKind::Network, "SSL certificate problem: unable to get local issuer certificate (https://fc.yahoo.com/)", CheckStep::kSession, CheckProblem::kTls},
      {FailureKind::Network, "SSL: no alternative certificate subject name matches target host name 'query2.finance.yahoo.com' (https://query2.finance.yahoo.com/)", CheckStep::kChart, CheckProblem::kTls},
      {FailureKind::Network, "OpenSSL SSL_connect: Connection reset by peer in connection to fc.yahoo.com:443  (https://fc.yahoo.com/)", CheckStep::kSession, CheckProblem::kTls},
      {FailureKind::RateLimit, "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)", CheckStep::kChart, CheckProblem::kThrottled},
      {FailureKind::RateLimit, "Too Many Requests", CheckStep::kSession, CheckProblem::kThrottled},
      {FailureKind::HttpError, "HTTP 403 from Yahoo Finance for chart of AAPL: Forbidden", CheckStep::kChart, CheckProblem::kRefused},
      {FailureKind::NotFound, "No data found, symbol may be delisted", CheckStep::kChart, CheckProblem::kRefused},
      {FailureKind::BadReply, "malformed chart reply from Yahoo Finance for AAPL: no close prices", CheckStep::kChart, CheckProblem::kRefused},
      {FailureKind::Unauthorized, "Invalid Crumb", CheckStep::kSession, CheckProblem::kConsentCrumb},
      {FailureKind::BadReply, "unusable crumb from Yahoo Finance: '<html>'", CheckStep::kSession, CheckProblem::kConsentCrumb},
      {FailureKind::Setup, "PORTFOLIO_YF_BASE_URL must start with http:// or https://", CheckStep::kChart, CheckProblem::kSettings},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(classify_check_failure(Failure(row.kind, row.message), row.step), row.expected) << row.message;
  }
}

}  // namespace
}  // namespace mds::service
