// Reading the recorded Yahoo answers in the repository's fixture folder
// (tests/fixtures/yahoo, compiled in as MDS_FIXTURES_DIR).
#pragma once

#include <string>

namespace mds::testing {

// The Yahoo body of a recording: for a wrapped recording its
// response.bodyJson (serialized), bodyText or body; for a raw one the file.
// `name` is relative to the fixture folder, e.g. "yahoo-finance2/quote-AAPL.json".
std::string fixture_body(const std::string& name);

}  // namespace mds::testing
