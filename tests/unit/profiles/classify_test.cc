// The classification rules: fund categories, stocks by country and market
// cap, and fund breakdowns read through a scripted handle.
#include "profiles/classify.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "fake_market_data.h"
#include "json/writer.h"

namespace mds::profiles {
namespace {

// Checks the rules that turn a fund category, a stock's info or a fund's breakdown into
// classification hints. The first two take plain JSON values and answer an object that holds just
// the hints they could decide, so a missing key is a result in itself and whole objects are
// compared. The third reads the breakdown through a handle opened on the scripted fake and answers
// one asset class or none. The tables also pin which rule wins when several match, so reordering
// the rules shows up here.
std::string text_of(const json::Object& hints) { return json::to_string(json::Value(hints)); }

// Matching ignores case and looks for substrings, so the order in which keywords are tried decides
// the result. Cash comes before bonds ("Ultra Short Bond" is Cash), and emerging markets before
// global ("Global Emerging Markets"). A category that names no asset class falls back to Equity,
// and equity that names no region falls back to U.S.; the other asset classes get no default
// region.
TEST(ClassifyFromCategory, FollowsKeywordTables) {
  // The category is a JSON value rather than a string so that null and a number can be given too;
  // both yield no hints.
  struct Case {
    json::Value category;
    json::Object hints;
  };
  // Where a category names two sizes, Large beats Mid and Mid beats Small: "Large Mid-Cap Blend"
  // is Large, "Small/Mid Cap Value" is Mid. Of two styles Growth beats Value, as in "Small Growth
  // Value". Blend is also given to categories without that word, such as "S&P 500 Index". India
  // and China are International here, whereas a stock from either country is put under Emerging
  // Markets.
  const Case cases[] = {
      {.category = "Large Blend",
       .hints =
           {{"assetClass", "Equity"}, {"region", "U.S."}, {"size", "Large"}, {"style", "Blend"}}},
      {.category = "LARGE BLEND",
       .hints =
           {{"assetClass", "Equity"}, {"region", "U.S."}, {"size", "Large"}, {"style", "Blend"}}},
      {.category = "Foreign Large Growth",
       .hints = {{"assetClass", "Equity"},
                 {"region", "International"},
                 {"size", "Large"},
                 {"style", "Growth"}}},
      {.category = "Diversified Emerging Mkts",
       .hints = {{"assetClass", "Equity"}, {"region", "Emerging Markets"}}},
      {.category = "Intermediate Core Bond",
       .hints = {{"assetClass", "Fixed Income"}, {"style", "Blend"}}},
      {.category = "Money Market-Taxable", .hints = {{"assetClass", "Cash"}}},
      // "ultrashort" as one word does not hold "ultra short".
      {.category = "Ultrashort Bond", .hints = {{"assetClass", "Fixed Income"}}},
      {.category = "Ultra Short Bond", .hints = {{"assetClass", "Cash"}}},
      {.category = "Global Real Estate",
       .hints = {{"assetClass", "Real Assets"}, {"region", "International"}}},
      // Real assets name no region and are not U.S. by default.
      {.category = "Commodities Broad Basket", .hints = {{"assetClass", "Real Assets"}}},
      {.category = "Real Estate Income", .hints = {{"assetClass", "Real Assets"}}},
      // Plain substring search: "communications" holds "muni".
      {.category = "Communications", .hints = {{"assetClass", "Fixed Income"}}},
      {.category = "Emerging Markets Bond",
       .hints = {{"assetClass", "Fixed Income"}, {"region", "Emerging Markets"}}},
      {.category = "Global Emerging Markets",
       .hints = {{"assetClass", "Equity"}, {"region", "Emerging Markets"}}},
      {.category = "Mid-Cap Value",
       .hints =
           {{"assetClass", "Equity"}, {"region", "U.S."}, {"size", "Mid"}, {"style", "Value"}}},
      {.category = "Mid", .hints = {{"assetClass", "Equity"}, {"region", "U.S."}, {"size", "Mid"}}},
      {.category = "Midcap Growth",
       .hints =
           {{"assetClass", "Equity"}, {"region", "U.S."}, {"size", "Mid"}, {"style", "Growth"}}},
      {.category = "US Mid Blend",
       .hints =
           {{"assetClass", "Equity"}, {"region", "U.S."}, {"size", "Mid"}, {"style", "Blend"}}},
      // "mid" inside a word, neither at the start nor spaced, is no size.
      {.category = "Pyramid Growth",
       .hints = {{"assetClass", "Equity"}, {"region", "U.S."}, {"style", "Growth"}}},
      {.category = "Small/Mid Cap Value",
       .hints =
           {{"assetClass", "Equity"}, {"region", "U.S."}, {"size", "Mid"}, {"style", "Value"}}},
      {.category = "Small Growth Value",
       .hints =
           {{"assetClass", "Equity"}, {"region", "U.S."}, {"size", "Small"}, {"style", "Growth"}}},
      {.category = "Large Mid-Cap Blend",
       .hints =
           {{"assetClass", "Equity"}, {"region", "U.S."}, {"size", "Large"}, {"style", "Blend"}}},
      {.category = "S&P 500 Index",
       .hints = {{"assetClass", "Equity"}, {"region", "U.S."}, {"style", "Blend"}}},
      {.category = "India Equity",
       .hints = {{"assetClass", "Equity"}, {"region", "International"}}},
      {.category = "China Region",
       .hints = {{"assetClass", "Equity"}, {"region", "International"}}},
      {.category = "", .hints = {}},
      {.category = nullptr, .hints = {}},
      {.category = json::Value(), .hints = {}},
      {.category = 42, .hints = {}},
  };
  for (const Case& c : cases) {
    const json::Object hints = _classify_from_category(c.category);
    // Equality of the whole object catches a surplus hint as well as a wrong or missing one.
    EXPECT_EQ(hints, c.hints) << json::to_string(c.category) << " gave " << text_of(hints);
  }
}

// Callers may pass a std::string or an optional one instead of a JSON value. An empty optional and
// an empty text both mean no category and give no hints, not the Equity and U.S. defaults.
TEST(ClassifyFromCategory, TakesOptionalText) {
  EXPECT_EQ(_classify_from_category(std::optional<std::string>()), json::Object{});
  EXPECT_EQ(_classify_from_category(std::optional<std::string>("")), json::Object{});
  EXPECT_EQ(_classify_from_category(std::optional<std::string>("Money Market")),
            (json::Object{{"assetClass", "Cash"}}));
  EXPECT_EQ(_classify_from_category(std::string("Money Market")),
            (json::Object{{"assetClass", "Cash"}}));
}

// The country is trimmed and then compared exactly, case included: " Brazil\t" is found, but
// "china" and "united states" are not and end up International like any unlisted country. A
// missing, null or blank country counts as U.S.
TEST(ClassifyStock, RegionFromCountry) {
  struct Case {
    std::string_view name;
    std::optional<json::Value> country;  // nullopt: no "country" key
    std::string_view region;
  };
  // The first two rows differ: std::nullopt leaves the key out, while nullptr becomes a JSON null
  // stored under it.
  const Case cases[] = {
      {.name = "no country", .country = std::nullopt, .region = "U.S."},
      {.name = "null", .country = nullptr, .region = "U.S."},
      {.name = "blank", .country = "  ", .region = "U.S."},
      {.name = "United States", .country = "United States", .region = "U.S."},
      {.name = "USA", .country = "USA", .region = "U.S."},
      {.name = "US", .country = "US", .region = "U.S."},
      {.name = "lower-case united states", .country = "united states", .region = "International"},
      {.name = "Brazil with white space", .country = " Brazil\t", .region = "Emerging Markets"},
      {.name = "China", .country = "China", .region = "Emerging Markets"},
      {.name = "India", .country = "India", .region = "Emerging Markets"},
      {.name = "United Arab Emirates",
       .country = "United Arab Emirates",
       .region = "Emerging Markets"},
      {.name = "lower-case china", .country = "china", .region = "International"},
      {.name = "South Korea", .country = "South Korea", .region = "International"},
  };
  for (const Case& c : cases) {
    // There is no market cap here, so the expected hints hold no size.
    json::Object info = {{"longName", "Some Company"}};
    if (c.country) info.emplace_back("country", *c.country);
    const json::Object hints = _classify_stock(info);
    EXPECT_EQ(hints, (json::Object{{"assetClass", "Equity"}, {"region", c.region}}))
        << c.name << " gave " << text_of(hints);
  }
}

// Sizes start at inclusive limits: Large from 10,000,000,000, Mid from 2,000,000,000, and Small
// for anything above zero. Zero, negative and missing caps give no size at all rather than Small.
TEST(ClassifyStock, SizeFromMarketCap) {
  struct Case {
    std::optional<json::Value> cap;  // nullopt: no "marketCap" key
    std::optional<std::string_view> size;
  };
  // The rows sit on both sides of each limit and cover every number type: 9999999999.5 stays Mid
  // because it is not rounded up, and integers too big for 64 bits are still placed by their sign
  // and magnitude. Text is not converted, so "50000000000" gives no size although the number would
  // be Large.
  const Case cases[] = {
      {.cap = 10000000000LL, .size = "Large"},
      {.cap = 9999999999LL, .size = "Mid"},
      {.cap = 2000000000LL, .size = "Mid"},
      {.cap = 1999999999LL, .size = "Small"},
      {.cap = 1, .size = "Small"},
      {.cap = 1e10, .size = "Large"},
      {.cap = 9999999999.5, .size = "Mid"},
      {.cap = 0.5, .size = "Small"},
      {.cap = json::BigInt{"123456789012345678901234567890"}, .size = "Large"},
      {.cap = 0, .size = std::nullopt},
      {.cap = 0.0, .size = std::nullopt},
      {.cap = -5000000000LL, .size = std::nullopt},
      {.cap = json::BigInt{"-123456789012345678901234567890"}, .size = std::nullopt},
      {.cap = "50000000000", .size = std::nullopt},
      {.cap = true, .size = std::nullopt},
      {.cap = nullptr, .size = std::nullopt},
      {.cap = std::nullopt, .size = std::nullopt},
  };
  for (const Case& c : cases) {
    json::Object info = {{"country", "United States"}};
    if (c.cap) info.emplace_back("marketCap", *c.cap);
    // Asset class and region do not depend on the cap; they stay even when the cap is unusable.
    json::Object expected = {{"assetClass", "Equity"}, {"region", "U.S."}};
    if (c.size) expected.emplace_back("size", *c.size);
    const json::Object hints = _classify_stock(info);
    EXPECT_EQ(hints, expected) << (c.cap ? json::to_string(*c.cap) : "absent") << " gave "
                               << text_of(hints);
  }
}

// Each class takes its share from one of two keys, for example "equity" and then "stockPosition";
// the second is read when the first is missing, null or zero. The largest share wins if it is at
// least 50, and ties go to bonds, then cash, then equity.
TEST(AssetClassFromFundsData, PicksDominantShare) {
  struct Case {
    std::string_view name;
    // An Outcome holds either a value or a Failure, which lets the failed reading share the table
    // with the others.
    testing::Outcome<json::Value> breakdown;
    std::optional<std::string> asset_class;
  };
  // In "first key wins over the second" cash counts as 60 against 40 for stocks; reading
  // "cashPosition" instead would give 10 against 40 and no answer. Shares are taken as percent and
  // not scaled, so 0.985 is far below 50. Text is accepted if it is a number, spaces allowed, but
  // one unreadable share voids the whole answer: "1%" for bonds discards the 99 for stocks.
  const Case cases[] = {
      {.name = "positions in percent",
       .breakdown =
           json::Object{{"stockPosition", 98.5}, {"bondPosition", 1.0}, {"cashPosition", 0.5}},
       .asset_class = "Equity"},
      {.name = "zero first key falls through",
       .breakdown = json::Object{{"equity", 0}, {"stockPosition", 70}},
       .asset_class = "Equity"},
      {.name = "null first key falls through",
       .breakdown = json::Object{{"fixedIncome", nullptr}, {"bondPosition", 80.0}},
       .asset_class = "Fixed Income"},
      {.name = "first key wins over the second",
       .breakdown = json::Object{{"cash", 60}, {"cashPosition", 10}, {"stockPosition", 40}},
       .asset_class = "Cash"},
      {.name = "second key is not read when the first has a share",
       .breakdown = json::Object{{"equity", 98}, {"stockPosition", "n/a"}},
       .asset_class = "Equity"},
      {.name = "numeric text",
       .breakdown = json::Object{{"stockPosition", " 12.5 "}, {"bondPosition", "87.5"}},
       .asset_class = "Fixed Income"},
      {.name = "exactly 50 is dominant",
       .breakdown = json::Object{{"stockPosition", 50}},
       .asset_class = "Equity"},
      {.name = "below 50 is no answer",
       .breakdown = json::Object{{"equity", 40}, {"fixedIncome", 40}, {"cash", 20}},
       .asset_class = std::nullopt},
      {.name = "bonds win a tie with equity",
       .breakdown = json::Object{{"equity", 50}, {"fixedIncome", 50}},
       .asset_class = "Fixed Income"},
      {.name = "cash wins a tie with equity",
       .breakdown = json::Object{{"stockPosition", 50.0}, {"cashPosition", 50.0}},
       .asset_class = "Cash"},
      {.name = "bonds win a tie with cash",
       .breakdown = json::Object{{"bondPosition", 50}, {"cashPosition", 50}},
       .asset_class = "Fixed Income"},
      {.name = "fractions never reach 50",
       .breakdown =
           json::Object{{"stockPosition", 0.985}, {"bondPosition", 0.01}, {"cashPosition", 0.005}},
       .asset_class = std::nullopt},
      {.name = "only other positions",
       .breakdown = json::Object{{"otherPosition", 100}},
       .asset_class = std::nullopt},
      {.name = "text that is no number",
       .breakdown = json::Object{{"stockPosition", 99}, {"bondPosition", "1%"}},
       .asset_class = std::nullopt},
      {.name = "boolean share",
       .breakdown = json::Object{{"stockPosition", true}},
       .asset_class = std::nullopt},
      {.name = "null breakdown", .breakdown = json::Value(), .asset_class = std::nullopt},
      {.name = "empty breakdown", .breakdown = json::Object{}, .asset_class = std::nullopt},
      {.name = "not a map",
       .breakdown = json::Array{json::Value(99.0)},
       .asset_class = std::nullopt},
      {.name = "reading fails",
       .breakdown = Failure(FailureKind::NotFound, "no fund data for AAPL"),
       .asset_class = std::nullopt},
  };
  for (const Case& c : cases) {
    testing::FakeMarketData client;
    client.script_fund_breakdown("VFIAX", c.breakdown);
    const auto handle = client.open("VFIAX");
    // A failed reading has to come back as no answer; a Failure escaping from the call would fail
    // the test.
    EXPECT_EQ(_asset_class_from_funds_data(*handle), c.asset_class) << c.name;
    // One reading serves all three classes, and a failed one is not repeated.
    EXPECT_EQ(client.count("breakdown VFIAX"), 1u) << c.name;
  }
}

}  // namespace
}  // namespace mds::profiles
