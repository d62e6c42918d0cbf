#include "profiles/classify.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "base/text.h"

namespace mds::profiles {

namespace {

// A text to look for in a lower-cased category: anywhere in it, or only at
// its start when `at_start` is set.
struct Keyword {
  constexpr Keyword(const char* t) : text(t) {}  // implicit, so rows read as lists of text
  std::string_view text;
  bool at_start = false;
};

constexpr Keyword begins(const char* text) {
  Keyword keyword(text);
  keyword.at_start = true;
  return keyword;
}

// One row of a keyword table: the label applies when any keyword is found.
struct Rule {
  std::vector<Keyword> keywords;
  std::string_view label;
};

// Each table is scanned in order and its first matching row wins. Matching is
// plain substring search, so "communications" holds "muni" and counts as
// fixed income, while "ultrashort" does not hold "ultra short".
const std::vector<Rule> kAssetClassRules = {
    {{"real estate", "reit", "commodity", "commodities", "natural resource", "infrastructure"},
     "Real Assets"},
    {{"money market", "ultra short"}, "Cash"},
    {{"bond", "income", "fixed", "treasury", "inflation", "credit", "corporate", "municipal",
      "muni", "yield", "short-term", "short term", "intermediate", "long-term", "long term",
      "multisector", "bank loan", "mortgage"},
     "Fixed Income"},
};
constexpr std::string_view kDefaultAssetClass = "Equity";

const std::vector<Rule> kRegionRules = {
    {{"emerging", "developing"}, "Emerging Markets"},
    {{"foreign", "international", "global", "world", "europe", "pacific", "asia", "japan", "china",
      "india", "latin america"},
     "International"},
};
// Region of an equity category that names no region.
constexpr std::string_view kHomeRegion = "U.S.";

const std::vector<Rule> kSizeRules = {
    {{"large"}, "Large"},
    {{"mid-cap", "mid cap", " mid ", begins("mid")}, "Mid"},
    {{"small"}, "Small"},
};

const std::vector<Rule> kStyleRules = {
    {{"growth"}, "Growth"},
    {{"value"}, "Value"},
    {{"blend", "core", "index"}, "Blend"},
};

constexpr std::array<std::string_view, 3> kUnitedStates = {"United States", "USA", "US"};

// Market-cap floors of each size, largest first; both floors are inclusive.
struct SizeFloor {
  double floor;
  std::string_view label;
};
constexpr std::array<SizeFloor, 3> kSizeFloors = {{
    {.floor = 10'000'000'000.0, .label = "Large"},
    {.floor = 2'000'000'000.0, .label = "Mid"},
    {.floor = 0.0, .label = "Small"},
}};

// The smallest share, in percent, that makes an asset class dominant.
constexpr double kDominantShare = 50;

std::optional<std::string_view> first_match(const std::vector<Rule>& rules, std::string_view text) {
  for (const Rule& rule : rules) {
    for (const Keyword& k : rule.keywords) {
      if (k.at_start ? text.starts_with(k.text) : text.find(k.text) != std::string_view::npos) {
        return rule.label;
      }
    }
  }
  return std::nullopt;
}

// Numeric text such as "98.5" or " +1e2 " as a double; throws otherwise.
double parse_share(const std::string& text) {
  std::string_view digits = trim_space(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double out = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    throw Failure(FailureKind::BadReply, "fund share is not a number: " + text);
  }
  return out;
}

// The share under `key`, or nullopt when it is absent, null or 0 so that the
// caller tries the next key. Throws when the value is neither a number nor
// numeric text.
std::optional<double> share_at(const json::Object& breakdown, std::string_view key) {
  const json::Value* value = json::find(breakdown, key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  std::optional<double> share = json::number_of(*value);
  if (!share && value->is_string()) share = parse_share(value->as_string());
  if (!share) throw Failure(FailureKind::BadReply, "fund share is not a number: " + std::string(key));
  if (*share == 0) return std::nullopt;
  return share;
}

double share(const json::Object& breakdown, std::string_view key, std::string_view fallback_key) {
  if (auto s = share_at(breakdown, key)) return *s;
  if (auto s = share_at(breakdown, fallback_key)) return *s;
  return 0;
}

}  // namespace

json::Object _classify_from_category(const json::Value& category) {
  if (!category.is_string() || category.as_string().empty()) return {};
  const std::string text = ascii_lower(category.as_string());
  json::Object hints;
  const std::string_view asset_class =
      first_match(kAssetClassRules, text).value_or(kDefaultAssetClass);
  hints.emplace_back("assetClass", asset_class);
  std::optional<std::string_view> region = first_match(kRegionRules, text);
  if (!region && asset_class == kDefaultAssetClass) region = kHomeRegion;
  if (region) hints.emplace_back("region", *region);
  if (auto size = first_match(kSizeRules, text)) hints.emplace_back("size", *size);
  if (auto style = first_match(kStyleRules, text)) hints.emplace_back("style", *style);
  return hints;
}

json::Object _classify_stock(const json::Object& info) {
  const json::Value* country_value = json::find(info, "country");
  const std::string_view country = country_value != nullptr && country_value->is_string()
                                       ? trim_space(country_value->as_string())
                                       : std::string_view();
  std::string_view region = "International";
  if (country.empty() || std::ranges::find(kUnitedStates, country) != kUnitedStates.end()) {
    region = "U.S.";
  } else if (std::ranges::find(_EMERGING_MARKET_COUNTRIES, country) !=
             _EMERGING_MARKET_COUNTRIES.end()) {
    region = "Emerging Markets";
  }
  json::Object hints = {{"assetClass", "Equity"}, {"region", region}};
  const json::Value* cap_value = json::find(info, "marketCap");
  const std::optional<double> cap = cap_value ? json::number_of(*cap_value) : std::nullopt;
  if (cap && *cap > 0) {
    for (const SizeFloor& size : kSizeFloors) {
      if (*cap >= size.floor) {
        hints.emplace_back("size", size.label);
        break;
      }
    }
  }
  return hints;
}

std::optional<std::string> _asset_class_from_funds_data(marketdata::SecurityHandle& handle) {
  // Securities that are not funds may fail to give a breakdown, and a
  // breakdown with odd values is no reason to fail a profile: either way this
  // source just has no answer.
  try {
    const json::Value breakdown = handle.fund_breakdown();
    if (!breakdown.is_object() || breakdown.as_object().empty()) return std::nullopt;
    const json::Object& shares = breakdown.as_object();
    // In order of precedence when shares tie.
    const std::pair<double, const char*> classes[] = {
        {share(shares, "fixedIncome", "bondPosition"), "Fixed Income"},
        {share(shares, "cash", "cashPosition"), "Cash"},
        {share(shares, "equity", "stockPosition"), "Equity"},
    };
    const double dominant = std::max({classes[0].first, classes[1].first, classes[2].first});
    if (dominant < kDominantShare) return std::nullopt;
    for (const auto& [value, label] : classes) {
      if (value == dominant) return label;
    }
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace mds::profiles
