/*
 * Builds one security's profile by reading several sources through a single handle and merging
 * them. The security information is read first and sits outside any try block, so a failure there
 * leaves profile(). The category text then gives the first hints, the fund breakdown may overwrite
 * their asset class, and the stock rule steps in only when no asset class was found.
 */
#include "profiles/profile.h"

#include <exception>
#include <string>

#include "base/params.h"
#include "base/text.h"
#include "profiles/classify.h"

namespace mds::profiles {
namespace {

// White space is not empty here: a text of one blank counts as present and is kept.
bool is_empty_text(const json::Value& v) { return v.is_string() && v.as_string().empty(); }

// The value under `key`, or null when absent.
json::Value value_or_null(const json::Object& object, std::string_view key) {
  const json::Value* v = json::find(object, key);
  return v ? *v : json::Value(nullptr);
}

// A missing or non-text "quoteType" is not an equity, so such a security never reaches the stock
// rule.
bool is_equity(const json::Object& info) {
  const json::Value* type = json::find(info, "quoteType");
  if (type == nullptr || !type->is_string()) return false;
  return ascii_upper(type->as_string()) == "EQUITY";
}

}  // namespace

json::Value _fund_category(marketdata::SecurityHandle& handle, const json::Object& info) {
  try {
    const json::Value overview = handle.fund_overview();
    if (const json::Value* name = overview.find("categoryName");
        name != nullptr && !name->is_null() && !is_empty_text(*name)) {
      return *name;
    }
  } catch (const std::exception&) {
    // Securities that are not funds may have no overview to read; the
    // information's own category is the answer then.
  }
  // Also reached without an exception, when "categoryName" is absent, null or empty. An empty
  // "category" is returned as it is, and the category rule then gives no hints.
  return value_or_null(info, "category");
}

json::Value profile(marketdata::MarketData& client, const json::Value& params) {
  const std::string& ticker = params::required_text(params, "ticker");
  const std::unique_ptr<marketdata::SecurityHandle> handle = client.open(ticker);
  const json::Object info = handle->info();

  const json::Value category = _fund_category(*handle, info);
  json::Object hints = _classify_from_category(category);
  // The breakdown's asset class wins over the category's; the region, size
  // and style that the category rule derived stay.
  if (std::optional<std::string> asset_class = _asset_class_from_funds_data(*handle)) {
    json::set(hints, "assetClass", *asset_class);
  }
  // Replacing the whole object loses nothing: the category rule sets "assetClass" whenever it sets
  // any hint, so without that key the object is empty. An equity whose breakdown gave an asset
  // class skips this, and without a category its region and size stay null.
  if (json::find(hints, "assetClass") == nullptr && is_equity(info)) hints = _classify_stock(info);

  const json::Value* long_name = json::find(info, "longName");
  const bool has_long_name = long_name != nullptr && !long_name->is_null() && !is_empty_text(*long_name);
  // Only absent or null falls back to "netExpenseRatio"; a ratio of 0 is a real value and is kept.
  const json::Value* annual = json::find(info, "annualReportExpenseRatio");
  return json::Object{
      {"ticker", ticker},
      {"name", has_long_name ? *long_name : value_or_null(info, "shortName")},
      {"category", category},
      {"quoteType", value_or_null(info, "quoteType")},
      {"sector", value_or_null(info, "sector")},
      {"expenseRatio", annual != nullptr && !annual->is_null() ? *annual
                                                               : value_or_null(info, "netExpenseRatio")},
      {"assetClass", value_or_null(hints, "assetClass")},
      {"region", value_or_null(hints, "region")},
      {"size", value_or_null(hints, "size")},
      {"style", value_or_null(hints, "style")},
  };
}

}  // namespace mds::profiles
