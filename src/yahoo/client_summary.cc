// Security information and fund data from Yahoo's quoteSummary answers: one
// request per handle, asking for every module the three operations read.
#include "base/failure.h"
#include "yahoo/client.h"
#include "yahoo/reply.h"

namespace mds::yahoo {
namespace {

// quoteSummary answers are tens of kilobytes: a far larger one is refused
// early, so that 20 workers cannot hold much memory between them.
constexpr std::size_t kSummaryMaxBody = std::size_t{4} << 20;

}  // namespace

net::HttpRequest YahooClient::crumb_request(YahooHost host, const std::string& path_and_query,
                                            const Crumb& crumb, std::size_t max_body) const {
  net::HttpRequest request = api_request(host, path_and_query + "&crumb=" + net::url_escape(crumb.text));
  request.max_body = max_body;
  return request;
}

net::HttpResponse YahooClient::get_with_crumb(YahooHost host, const std::string& path_and_query,
                                         std::string_view what) {
  Crumb crumb = session_.current();
  for (bool refreshed = false;; refreshed = true) {
    net::HttpResponse response = http_.perform(crumb_request(host, path_and_query, crumb, kSummaryMaxBody));
    std::optional<Failure> failure = reply_failure(response, what);
    if (!failure) return response;
    if (refreshed || failure->kind() != FailureKind::Unauthorized) throw *failure;
    std::optional<Crumb> replacement = session_.refresh(crumb.generation);
    if (!replacement) throw *failure;
    crumb = std::move(*replacement);
  }
}

const QuoteSummary& YahooHandle::summary() {
  if (summary_) return *summary_;
  if (summary_failure_) throw *summary_failure_;
  try {
    const std::string path = "/v10/finance/quoteSummary/" + YahooClient::symbol_segment(symbol_) +
                             "?modules=" + std::string(kSummaryModules) + "&formatted=false";
    const net::HttpResponse response =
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
