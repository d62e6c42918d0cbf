// The fixed rules that label a security by asset class, region, size and
// style: from its fund category, from a stock's country and market cap, and
// from a fund's asset-class breakdown.
#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "marketdata/market_data.h"

namespace mds::profiles {

// Countries whose stocks count as "Emerging Markets"; compared exactly.
inline constexpr std::array<std::string_view, 26> _EMERGING_MARKET_COUNTRIES = {
    "Brazil",       "Chile",    "China",    "Colombia", "Czech Republic",
    "Egypt",        "Greece",   "Hungary",  "India",    "Indonesia",
    "Kuwait",       "Malaysia", "Mexico",   "Pakistan", "Peru",
    "Philippines",  "Poland",   "Qatar",    "Russia",   "Saudi Arabia",
    "South Africa", "Taiwan",   "Thailand", "Turkey",   "United Arab Emirates",
    "Vietnam"};

// Classification hints from a fund category such as "Large Blend": an object
// with only the keys found, in the order "assetClass", "region", "size",
// "style". A non-empty text always gives "assetClass". Null, absent (a
// default json::Value), empty text or a value that is not text gives {}.
json::Object _classify_from_category(const json::Value& category);

// The same for a category held as optional text (nullopt = absent). A
// template only so that plain text arguments still choose the overload above.
template <typename Category>
  requires std::same_as<Category, std::optional<std::string>>
json::Object _classify_from_category(const Category& category) {
  return category ? _classify_from_category(json::Value(*category)) : json::Object{};
}

// Classification hints of a common stock from its security information:
// "assetClass" Equity, "region" from "country" (trimmed; no country = U.S.),
// and "size" only when "marketCap" is a JSON number above 0. Never "style".
json::Object _classify_stock(const json::Object& info);

// "Equity", "Fixed Income" or "Cash" when that share of the fund's
// breakdown (in percent) is the largest and at least 50; ties go to bonds,
// then cash, then equity. nullopt when there is no usable breakdown; a
// failure while reading or converting it also gives nullopt and never
// escapes.
std::optional<std::string> _asset_class_from_funds_data(marketdata::SecurityHandle& handle);

}  // namespace mds::profiles
