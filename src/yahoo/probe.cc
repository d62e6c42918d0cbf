/*
 * Times the requests of a connection check and turns each outcome into a ProbeOutcome instead of
 * an exception. Each probe runs its body inside capture, copies the timed answer's HTTP facts with
 * note, and settles failed_status last, once it is known whether the body failed.
 */
#include "yahoo/probe.h"

#include <cmath>
#include <exception>
#include <functional>

#include "yahoo/chart.h"
#include "yahoo/reply.h"
#include "yahoo/session.h"

namespace mds::yahoo {
namespace {

void note(ProbeOutcome& out, const TimedAnswer& answer) {
  out.answered = true;
  out.http_version = answer.http_version;
  // A failed probe still reports this status; failed_status separately says which status the
  // failure came with.
  out.status = answer.status;
  // Rounded to the nearest millisecond: 0.0126 s gives 13.
  out.latency = std::chrono::milliseconds(std::llround(answer.seconds * 1000));
}

// Runs a probe's body and keeps its failure instead of throwing it.
void capture(ProbeOutcome& out, const std::function<void()>& body) {
  try {
    body();
  } catch (const Failure& f) {
    out.failure = f;
  } catch (const std::exception& e) {
    out.failure = Failure(FailureKind::Network, e.what());
  }
}

}  // namespace

ProbeOutcome ConnectionProbe::chart(const std::string& symbol) {
  ProbeOutcome out;
  capture(out, [&] {
    std::optional<TimedAnswer> answer;
    const net::HttpResponse response = timed_perform(
        client_.http_, client_.clock_, client_.chart_request(symbol, kQuoteChartQuery, kSmallChartMaxBody), &answer);
    note(out, *answer);
    // Set before the checks that can throw, so a 200 whose body does not decode still reports 200;
    // success resets it to 0 below.
    out.failed_status = response.status;
    check_reply(response, "chart of " + symbol);
    decode_chart(response.body, symbol);
  });
  if (!out.failure) out.failed_status = 0;
  return out;
}

ProbeOutcome ConnectionProbe::session(std::string& consent) {
  ProbeOutcome out;
  // Declared outside the captured body so that the steps recorded before a throw can still be
  // read.
  SessionWalk seen;
  capture(out, [&] { client_.session_.walk(seen); });
  consent = seen.consent;
  if (seen.crumb) {
    note(out, *seen.crumb);
    if (out.failure) out.failed_status = seen.crumb->status;
  } else if (seen.cookie_page) {
    note(out, *seen.cookie_page);  // the failure is not that answer's: no failed status
  }
  // Comes last because an outage status takes precedence over the crumb's own.
  if (out.failure && seen.outage != 0) out.failed_status = seen.outage;
  return out;
}

std::string ConnectionProbe::api_address() const { return client_.url(YahooHost::kQuery2, "/"); }

}  // namespace mds::yahoo
