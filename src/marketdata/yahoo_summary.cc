// Security information and fund data from Yahoo's quoteSummary answers.
#include "marketdata/failure.h"
#include "marketdata/yahoo_client.h"

namespace mds::marketdata {

json::Object YahooHandle::info() {
  throw Failure(kBadParam, "security information is not available from this client yet");
}

json::Value YahooHandle::fund_overview() {
  throw Failure(kBadParam, "fund overview is not available from this client yet");
}

json::Value YahooHandle::fund_breakdown() {
  throw Failure(kBadParam, "fund breakdown is not available from this client yet");
}

}  // namespace mds::marketdata
