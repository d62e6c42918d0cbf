/*
 * Runs a self-check of the service's access to Yahoo Finance and writes it as a plain text report.
 * run_check goes from settings to proxy, cache folder, chart request and session request, adding
 * labelled lines to one string as it goes. A failed request is sorted into a problem by its
 * failure kind, network cause, HTTP status and step, and that problem selects both the short name
 * and the advice printed. Bad settings end the check at once, while a later failure is reported
 * and the remaining steps still run.
 */
#include "service/check.h"

#include <cstdlib>
#include <string_view>

#include "net/address.h"
#include "net/http.h"
#include "service/setup.h"
#include "service/version.h"
#include "yahoo/client.h"
#include "yahoo/probe.h"

namespace mds::service {
namespace {

using yahoo::ProbeOutcome;

// The symbol the check asks for: listed everywhere, recorded by the replay server.
constexpr const char* kSymbol = "AAPL";
// Its length is also the width of the label column, so advice lines start exactly under the text
// of the line above.
constexpr std::string_view kIndent = "               ";

// A setting's address without its user information, and where it came
// from: "http://proxy:3128 (https_proxy, credentials not shown)".
std::string shown_setting(std::string_view url, std::string_view variable) {
  // The result is compared by length with the original: a shorter text means user information was
  // removed, and only then does the note about credentials appear.
  const std::string shown = net::without_user_info(url);
  return shown + " (" + std::string(variable) +
         (shown.size() != url.size() ? ", credentials not shown)" : ")");
}

// The proxy libcurl takes for `url`, from the variables it reads.
std::string proxy_in_use(std::string_view url) {
  // The pair holds the variable's name first and its value second. The value may carry a password,
  // so it goes through shown_setting before it is printed.
  const auto variable = net::proxy_variable(url);
  if (!variable) return "none";
  std::string text = shown_setting(variable->second, variable->first);
  // An empty NO_PROXY is treated like an unset one and not shown.
  if (const char* no = std::getenv("NO_PROXY"); no && *no) text += ", NO_PROXY=" + std::string(no);
  return text;
}

// resize pads a short label with spaces but would also cut a long one, so a new label and its
// colon must be shorter than kIndent to keep a space before the text.
void add_line(std::string& report, std::string_view label, std::string_view text) {
  std::string line = std::string(label) + ":";
  line.resize(kIndent.size(), ' ');
  report += line + std::string(text) + "\n";
}

// Success takes one line with status, HTTP version and latency. Failure takes two: the problem
// with the failure's own message, then the advice, which may refer to what that message names.
void add_step(std::string& report, std::string_view label, const ProbeOutcome& out, CheckStep step,
              std::string_view success) {
  if (!out.failure) {
    add_line(report, label, std::string(success) + ", HTTP " + std::to_string(out.status) + " over HTTP/" +
                                out.http_version + " in " + std::to_string(out.latency.count()) + " ms");
    return;
  }
  const CheckProblem problem = classify_check_failure(*out.failure, step, out.failed_status);
  add_line(report, label, "failed (" + problem_name(problem) + "): " + out.failure->message());
  report += std::string(kIndent) + "what to do: " + problem_advice(problem) + "\n";
}

}  // namespace

// Causes that mean the same at any step are settled first; what remains depends on which request
// failed. The status matters only for an HttpError.
CheckProblem classify_check_failure(const Failure& failure, CheckStep step, long status) {
  switch (failure.kind()) {
    // An open breaker is reported as throttling, so both kinds get the advice to wait.
    case FailureKind::RateLimit:
    case FailureKind::BreakerOpen:
      return CheckProblem::kThrottled;
    case FailureKind::Setup:
      return CheckProblem::kSettings;
    case FailureKind::Network:
      switch (failure.network_cause()) {
        case NetworkCause::kNameLookup: return CheckProblem::kDns;
        case NetworkCause::kProxy: return CheckProblem::kProxy;
        case NetworkCause::kTls: return CheckProblem::kTls;
        case NetworkCause::kTimeout: return CheckProblem::kTimeout;
        case NetworkCause::kCutShort: return CheckProblem::kCutShort;
        case NetworkCause::kConnect:
        case NetworkCause::kOther:
        case NetworkCause::kNone: return CheckProblem::kConnect;
      }
      // Reached only by a cause outside the listed ones; it counts as a plain connection problem.
      return CheckProblem::kConnect;
    case FailureKind::HttpError:
      // A 503 is an outage at either step. A 404 falls through to the default and is judged by the
      // step: refused for the chart, consent/crumb for the session.
      if (status >= 500 && status < 600) return CheckProblem::kOutage;
      [[fallthrough]];
    default:
      return step == CheckStep::kChart ? CheckProblem::kRefused : CheckProblem::kConsentCrumb;
  }
}

std::string problem_name(CheckProblem problem) {
  switch (problem) {
    case CheckProblem::kSettings: return "settings";
    case CheckProblem::kDns: return "DNS";
    case CheckProblem::kProxy: return "proxy";
    case CheckProblem::kConnect: return "connect";
    case CheckProblem::kTls: return "TLS";
    case CheckProblem::kTimeout: return "time-out";
    case CheckProblem::kCutShort: return "cut short";
    case CheckProblem::kThrottled: return "throttled";
    case CheckProblem::kOutage: return "outage";
    case CheckProblem::kRefused: return "refused";
    case CheckProblem::kConsentCrumb: return "consent/crumb";
  }
  // No default label above, so a compiler can warn when a new problem lacks a name; this line
  // serves values outside the list.
  return "unknown";
}

// Some texts say "named above": they rely on run_check having printed the proxy line, or the
// failure message, before the advice.
std::string problem_advice(CheckProblem problem) {
  switch (problem) {
    case CheckProblem::kSettings:
      return "correct the environment variable named above (marketdata-service --help lists them)";
    case CheckProblem::kDns:
      return "the host name could not be resolved: check the network connection and DNS, the host "
             "in PORTFOLIO_YF_BASE_URL, and set HTTPS_PROXY if this network reaches the internet "
             "only through a proxy";
    case CheckProblem::kProxy:
      return "the proxy could not be used: check the proxy named above (its scheme http://, "
             "https:// or socks5://, host and port; '@', ':', '/' and '#' in its user name or "
             "password must be percent-encoded), or unset it if this network needs none";
    case CheckProblem::kConnect:
      return "no connection: check the network, a firewall that blocks outgoing HTTPS, the proxy "
             "(HTTPS_PROXY, NO_PROXY) and the address in PORTFOLIO_YF_BASE_URL or "
             "PORTFOLIO_YF_CONNECT_TO";
    case CheckProblem::kTls:
      return "the secure connection failed: check the system clock and the ca-certificates "
             "package; behind a TLS-inspecting proxy set PORTFOLIO_YF_CA_BUNDLE to its root "
             "certificate";
    case CheckProblem::kTimeout:
      return "no answer in time: a firewall that drops outgoing HTTPS, or a slow or unstable "
             "network or proxy; try again, and on a slow link raise PORTFOLIO_YF_STALL_TIMEOUT";
    case CheckProblem::kCutShort:
      return "the answer was cut short (the connection dropped): try again; if it keeps "
             "happening, an unstable network, a proxy or a firewall is cutting connections";
    case CheckProblem::kThrottled:
      return "Yahoo throttles this address (429): wait a few minutes, up to an hour, before "
             "trying again; shared, VPN and cloud addresses are throttled more often";
    case CheckProblem::kOutage:
      return "Yahoo Finance outage (HTTP 5xx): try later";
    case CheckProblem::kRefused:
      return "Yahoo answered but refused the request: leave PORTFOLIO_YF_USER_AGENT unset or set "
             "it to a current desktop browser's, and check that PORTFOLIO_YF_BASE_URL points at "
             "Yahoo or a faithful mirror";
    case CheckProblem::kConsentCrumb:
      return "Yahoo gave no usable session (cookie, consent pages or crumb): try again later; if "
             "it persists, the consent pages may have changed, and quote, history and splits "
             "still work while profiles fail";
  }
  return "";
}

CheckReport run_check() {
  CheckReport report;
  // A reference into the report, so the text written so far is returned on the early exit too.
  std::string& r = report.text;
  r += "Yahoo Finance check, marketdata-service " + std::string(service_version()) + "\n";
  yahoo::YahooConfig config;
  try {
    config = yahoo::YahooConfig::from_env();
  } catch (const Failure& f) {
    // Without a valid configuration there is no client to probe with, so the report is closed here
    // with its own result line.
    add_line(r, "settings", "failed (settings): " + f.message());
    r += std::string(kIndent) + "what to do: " + problem_advice(CheckProblem::kSettings) + "\n";
    add_line(r, "result", "failed");
    return report;
  }
  add_line(r, "base URL", config.base_url.empty()
                              ? "Yahoo's own hosts"
                              : shown_setting(config.base_url, "PORTFOLIO_YF_BASE_URL"));
  yahoo::YahooClient client(config);
  yahoo::ConnectionProbe probe(client);
  // The proxy is looked up for the address the probe reports, since the choice of variable depends
  // on the URL.
  add_line(r, "proxy", proxy_in_use(probe.api_address()));
  add_line(r, "user agent", config.user_agent);

  // An unusable cache folder does not stop the network steps. It is remembered here and makes the
  // final result fail.
  bool folder_ok = true;
  const std::string folder = cache_folder();
  try {
    // The folder is created before the saved session is looked up in it; if creation throws, both
    // lines are skipped and the handler reports the folder instead.
    create_cache_folder(folder);
    add_line(r, "cache folder", folder);
    add_line(r, "saved session", client.saved_session_status(folder));
  } catch (const Failure& f) {
    folder_ok = false;
    add_line(r, "cache folder", "failed (settings): " + f.message());
    r += std::string(kIndent) + "what to do: set PORTFOLIO_YF_CACHE_DIR to a folder this user can write\n";
  }

  const ProbeOutcome chart = probe.chart(kSymbol);
  add_step(r, "chart", chart, CheckStep::kChart, "ok");
  std::string consent;
  // The call receives consent to fill in, so its line can only be written afterwards; it is
  // printed whether or not the session step failed.
  const ProbeOutcome session = probe.session(consent);
  add_step(r, "cookie+crumb", session, CheckStep::kSession, "ok, cookie and crumb received");
  add_line(r, "consent pages", consent);

  // Reachability asks only for an answer, separately from success. If the chart request got none
  // but the session request did, the session's version and latency are shown.
  const ProbeOutcome& first = chart.answered ? chart : session;
  if (first.answered) {
    add_line(r, "reachable", "yes, HTTP/" + first.http_version + ", " +
                                 std::to_string(first.latency.count()) + " ms to the first answer");
  } else {
    add_line(r, "reachable", "no");
  }
  // All three must hold: two good requests with an unwritable cache folder still end as failed.
  report.ok = !chart.failure && !session.failure && folder_ok;
  add_line(r, "result", report.ok ? "ok: Yahoo Finance answers this machine" : "failed");
  return report;
}

}  // namespace mds::service
