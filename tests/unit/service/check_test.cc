// The connection check's reading of failures: which case a person is told.
#include "service/check.h"

#include <gtest/gtest.h>

#include <string>

namespace mds::service {
namespace {

// Kind comes first: a network failure is told apart by its cause, an HTTP error by its status, and
// a bad reply by the step it happened in.
TEST(Check, ClassifiesFailuresByKindNetworkCauseAndStatus) {
  struct Row {
    FailureKind kind;
    std::string message;
    // The step matters for a bad reply: with status 200 in both rows, one met at the chart is
    // kRefused, and one met while getting the session is kConsentCrumb.
    CheckStep step;
    CheckProblem expected;
    // The two defaulted members stand last so that a row can leave them out, as the Setup rows do.
    // A network row names its cause, and kOther is expected to read as kConnect.
    NetworkCause cause = NetworkCause::kNone;
    // Zero stands for no status known. The status splits HTTP errors: 500 and 503 are an outage,
    // 403 is a refusal. A rate limit is kThrottled with 429 and with 0 alike, so its kind is
    // enough.
    long status = 0;  // of the answer the step failed on
  };
  // Several messages are there to mislead or to say too little: "Internal Server Error" carries no
  // number, yet must be kOutage through its status of 500.
  const Row rows[] = {
      {FailureKind::Network, "could not resolve the host name (https://query2.finance.yahoo.com:443)",
       CheckStep::kChart, CheckProblem::kDns, NetworkCause::kNameLookup},
      {FailureKind::Network, "could not resolve the proxy's host name (http://proxy.corp:3128)",
       CheckStep::kSession, CheckProblem::kProxy, NetworkCause::kProxy},
      {FailureKind::Network, "could not connect to the server (http://127.0.0.1:9)", CheckStep::kChart,
       CheckProblem::kConnect, NetworkCause::kConnect},
      {FailureKind::Network, "timed out connecting (https://query2.finance.yahoo.com:443)", CheckStep::kChart,
       CheckProblem::kTimeout, NetworkCause::kTimeout},
      {FailureKind::Network, "the server's TLS certificate could not be verified (https://fc.yahoo.com:443)",
       CheckStep::kSession, CheckProblem::kTls, NetworkCause::kTls},
      {FailureKind::Network, "the answer was cut short: the connection dropped (https://query2.finance.yahoo.com:443)",
       CheckStep::kChart, CheckProblem::kCutShort, NetworkCause::kCutShort},
      {FailureKind::Network, "the HTTP client closed before an answer (https://fc.yahoo.com:443)",
       CheckStep::kSession, CheckProblem::kConnect, NetworkCause::kOther},
      // The cause decides, never the words: a text that reads like another cause is not read.
      {FailureKind::Network, "could not resolve the host name, TLS (http://127.0.0.1:9)", CheckStep::kChart,
       CheckProblem::kConnect, NetworkCause::kConnect},
      {FailureKind::RateLimit, "Too Many Requests: Yahoo Finance is throttling requests (HTTP 429)",
       CheckStep::kChart, CheckProblem::kThrottled, NetworkCause::kNone, 429},
      {FailureKind::RateLimit, "Too Many Requests", CheckStep::kSession, CheckProblem::kThrottled},
      {FailureKind::HttpError, "HTTP 503 from Yahoo Finance for chart of AAPL: <!DOCTYPE html>", CheckStep::kChart,
       CheckProblem::kOutage, NetworkCause::kNone, 503},
      {FailureKind::HttpError, "Internal Server Error", CheckStep::kSession, CheckProblem::kOutage,
       NetworkCause::kNone, 500},
      {FailureKind::HttpError, "Yahoo Finance outage (HTTP 503) while getting a session", CheckStep::kSession,
       CheckProblem::kOutage, NetworkCause::kNone, 503},
      {FailureKind::HttpError, "HTTP 403 from Yahoo Finance for chart of AAPL: Forbidden", CheckStep::kChart,
       CheckProblem::kRefused, NetworkCause::kNone, 403},
      {FailureKind::NotFound, "No data found, symbol may be delisted", CheckStep::kChart, CheckProblem::kRefused,
       NetworkCause::kNone, 404},
      {FailureKind::BadReply, "malformed chart reply from Yahoo Finance for AAPL: no close prices",
       CheckStep::kChart, CheckProblem::kRefused, NetworkCause::kNone, 200},
      {FailureKind::Unauthorized, "Invalid Crumb", CheckStep::kSession, CheckProblem::kConsentCrumb,
       NetworkCause::kNone, 401},
      {FailureKind::BadReply, "unusable crumb from Yahoo Finance: '<html>'", CheckStep::kSession,
       CheckProblem::kConsentCrumb, NetworkCause::kNone, 200},
      {FailureKind::Setup, "PORTFOLIO_YF_BASE_URL must start with http:// or https://", CheckStep::kChart,
       CheckProblem::kSettings},
      {FailureKind::Setup, "PORTFOLIO_YF_BASE_URL is not a well-formed address: 'http://exa mple.com'",
       CheckStep::kChart, CheckProblem::kSettings},
  };
  // The expectation is non-fatal, so one wrong row does not hide those after it.
  for (const Row& row : rows) {
    // The failure is built from kind, message and cause, while step and status go in as separate
    // arguments. The message is printed on a mismatch to tell which row failed, since the rows
    // have no names.
    EXPECT_EQ(classify_check_failure(Failure(row.kind, row.message, row.cause), row.step, row.status),
              row.expected)
        << row.message;
  }
}

}  // namespace
}  // namespace mds::service
