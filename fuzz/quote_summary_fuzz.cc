// Feeds arbitrary bytes to the quoteSummary decoder, the three records read
// from it and the profile built from those records (classification included).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "fake_market_data.h"
#include "json/writer.h"
#include "profiles/profile.h"
#include "yahoo/quote_summary.h"

namespace {

using mds::yahoo::QuoteSummary;

// Every value of the records is written the way a response would be; a
// non-finite number may be refused, nothing else may go wrong.
void write(const mds::json::Value& value) {
  std::string out;
  try {
    mds::json::write(value, out);
  } catch (const mds::json::SerializeError&) {
  }
}

// Every share of the breakdown is 100 times the fraction Yahoo sent, up to
// the rounding of its last digit (and of subnormal numbers).
void check_percent(const QuoteSummary& summary, const mds::json::Value& breakdown) {
  const mds::json::Value* holdings = mds::json::find(summary.modules, "topHoldings");
  if (!breakdown.is_object() || holdings == nullptr) return;
  for (const auto& [key, share] : breakdown.as_object()) {
    const mds::json::Value* sent = holdings->find(key);
    if (sent != nullptr && sent->is_object() && sent->find("raw") != nullptr) sent = sent->find("raw");
    if (sent == nullptr || !sent->is_double() || !share.is_double()) continue;
    const double expected = sent->as_double() * 100;
    const double got = share.as_double();
    if (std::isnan(expected) ? !std::isnan(got)
        : std::isinf(expected) ? got != expected
                               : std::fabs(got - expected) > std::max(std::fabs(expected) * 1e-12, 1e-300)) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  QuoteSummary summary;
  try {
    summary = mds::yahoo::decode_quote_summary(body, "X");
  } catch (const mds::Failure&) {
    // Refusing a malformed answer is the expected outcome.
    return 0;
  }
  const mds::json::Object info = mds::yahoo::security_info(summary);
  const mds::json::Value overview = mds::yahoo::fund_overview_of(summary);
  const mds::json::Value breakdown = mds::yahoo::fund_breakdown_of(summary);
  write(info);
  write(overview);
  write(breakdown);
  check_percent(summary, breakdown);

  mds::testing::FakeMarketData client;
  client.script_info("X", info);
  client.script_fund_overview("X", overview);
  client.script_fund_breakdown("X", breakdown);
  try {
    write(mds::profiles::profile(client, mds::json::Object{{"ticker", "X"}}));
  } catch (const mds::Failure&) {
    // A profile may refuse what it cannot read, with a message.
  }
  return 0;
}
