// Daily price tables and split series from Yahoo's chart answers.
#include "marketdata/failure.h"
#include "marketdata/yahoo_client.h"

namespace mds::marketdata {

PriceTable YahooHandle::history(const HistoryOptions&) {
  throw Failure(kBadParam, "daily history is not available from this client yet");
}

SplitSeries YahooHandle::splits() {
  throw Failure(kBadParam, "split history is not available from this client yet");
}

PriceTable YahooClient::download(const std::vector<std::string>&, const DownloadOptions&) {
  throw Failure(kBadParam, "table download is not available from this client yet");
}

}  // namespace mds::marketdata
