// Feeds arbitrary bytes to the chart decoder and the quote built from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "yahoo/chart.h"
#include "base/failure.h"
#include "yahoo/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const mds::yahoo::Chart chart =
        mds::yahoo::decode_chart(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)mds::yahoo::quick_quote_from(chart);
  } catch (const mds::Failure&) {
    // Refusing a malformed answer is the expected outcome.
  }
  return 0;
}
