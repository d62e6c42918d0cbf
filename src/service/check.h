// The connection check (--check): one chart request and the cookie and
// crumb exchange against Yahoo (or PORTFOLIO_YF_BASE_URL), with every
// setting the service reads, reported for a person. The report never holds
// the cookie or the crumb, nor the user information of an address.
#pragma once

#include <optional>
#include <string>

#include "base/failure.h"

namespace mds::service {

// What went wrong in one step, as a person can act on it.
enum class CheckProblem {
  kSettings,
  kDns,
  kProxy,
  kConnect,
  kTls,
  kTimeout,
  kCutShort,
  kThrottled,
  kOutage,
  kRefused,
  kConsentCrumb,
};

// Which step failed.
enum class CheckStep { kChart, kSession };

// The problem a failure of `step` is: throttling; a transport failure by its
// NetworkCause (name resolution, proxy, connecting, TLS, time-out, an answer
// cut short); an answer refused with a 5xx `status` (that of the answer the
// step failed on, 0 when none) is an outage; other answers are the step's
// own case (Yahoo refusing the chart, or the consent pages and the crumb).
CheckProblem classify_check_failure(const Failure& failure, CheckStep step, long status = 0);

// The problem's short name ("DNS", "throttled", ...) and what a person can do.
std::string problem_name(CheckProblem problem);
std::string problem_advice(CheckProblem problem);

// Runs the check and returns its report (lines ending in '\n') and whether
// both the chart and the session exchange worked.
struct CheckReport {
  std::string text;
  bool ok = false;
};
CheckReport run_check();

}  // namespace mds::service
