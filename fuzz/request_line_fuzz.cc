// Feeds arbitrary bytes through the request path: framing into lines, parsing,
// dispatch to the handlers (against a scripted client) and writing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fake_market_data.h"
#include "json/parser.h"
#include "service/loop.h"

namespace {

std::unique_ptr<mds::marketdata::MarketData> scripted_client() {
  auto fake = std::make_unique<mds::testing::FakeMarketData>();
  fake->script_quote("AAPL", mds::marketdata::QuickQuote{.last_price = 1.5, .currency = "USD"});
  fake->script_quote("X", mds::Failure(mds::FailureKind::RateLimit, "Too Many Requests"));
  return fake;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mds::service::Responder responder(&scripted_client);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    if (auto response = responder.respond(line)) {
      // Every answer is one line of valid JSON.
      if (response->find('\n') != std::string::npos || !mds::json::parse(*response)) __builtin_trap();
    }
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  return 0;
}
