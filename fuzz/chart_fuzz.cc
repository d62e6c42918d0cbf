// Feeds arbitrary bytes to the chart decoder, the quote built from it and the
// repaired daily table (any prices, events and meta in any combination).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/failure.h"
#include "yahoo/chart.h"
#include "yahoo/chart_table.h"
#include "yahoo/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const mds::yahoo::Chart chart =
        mds::yahoo::decode_chart(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)mds::yahoo::quick_quote_from(chart);
    (void)mds::yahoo::repaired_daily_table(chart, mds::yahoo::DayWindow{}, false);
  } catch (const mds::Failure&) {
    // Refusing a malformed answer is the expected outcome.
  }
  return 0;
}
