// Security information and fund data from Yahoo's quoteSummary answers: one
// request per handle, asking for every module the three operations read.
#include "yahoo/client.h"


#include "base/text.h"
#include "base/failure.h"

namespace mds::yahoo {
namespace {

// Whether Yahoo refused the cookie or the crumb rather than the request.
// Suffixes such as ". For Developers - <url>" have been seen, so the
// description is searched, in any case.
bool refuses_session(const HttpResponse& response) {
  if (response.status == 401) return true;
  if (response.status >= 200 && response.status < 300) return false;
  const std::string description = ascii_lower(yahoo_error_description(response.body));
  return description.find("invalid crumb") != std::string::npos ||
         description.find("invalid cookie") != std::string::npos;
}

}  // namespace

HttpResponse YahooClient::get_with_crumb(YahooHost host, const std::string& path_and_query,
                                         std::string_view what) {
  Crumb crumb = auth_.current();
  for (bool refreshed = false;; refreshed = true) {
    HttpResponse response =
        http_.perform(api_request(host, path_and_query + "&crumb=" + url_escape(crumb.text)));
    if (!refreshed && refuses_session(response)) {
      crumb = auth_.refresh(crumb.generation);
      continue;
    }
    check_json_answer(response, what);
    return response;
  }
}

const QuoteSummary& YahooHandle::summary() {
  if (summary_) return *summary_;
  if (summary_failure_) throw *summary_failure_;
  try {
    // "=" may stay as it is in a symbol (EURUSD=X), as in the chart's path.
    const std::string path = "/v10/finance/quoteSummary/" + url_escape(symbol_, "=") +
                             "?modules=" + std::string(kSummaryModules) + "&formatted=false";
    const HttpResponse response =
        client_.get_with_crumb(YahooHost::kQuery2, path, "quoteSummary of " + symbol_);
    summary_ = decode_quote_summary(response.body, symbol_);
  } catch (const Failure& f) {
    summary_failure_ = f;
    throw;
  }
  return *summary_;
}

json::Object YahooHandle::info() { return security_info(summary()); }

json::Value YahooHandle::fund_overview() { return fund_overview_of(summary()); }

json::Value YahooHandle::fund_breakdown() { return fund_breakdown_of(summary()); }

}  // namespace mds::yahoo
