/*
 * Turns a quoteSummary body into a map of modules, then reads three separate records out of that
 * map. The decoder settles errors and missing results by throwing; the record functions after it
 * do not report absence that way, but leave a key out or give a JSON null. Security information
 * follows a table of keys and fallback places, the fund overview is a cleaned copy of one module,
 * and the breakdown keeps only position fractions, turned into percent. No state changes between
 * calls.
 */
#include "yahoo/quote_summary.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

#include "base/failure.h"
#include "base/text.h"
#include "json/parser.h"

namespace mds::yahoo {
namespace {

// Where a key of the security information is read: module, then the path
// inside it.
struct Source {
  std::vector<std::string_view> path;
};

struct InfoField {
  std::string_view key;
  std::vector<Source> sources;  // first usable value wins
  bool is_name = false;         // trimmed; empty after trimming is absent
};

// The order here is the order of the keys in the result, and the order of `sources` is the order
// of preference.
const std::vector<InfoField> kInfoFields = {
    {.key = "longName", .sources = {{{"quoteType", "longName"}}, {{"price", "longName"}}}, .is_name = true},
    {.key = "shortName", .sources = {{{"quoteType", "shortName"}}, {{"price", "shortName"}}}, .is_name = true},
    {.key = "quoteType", .sources = {{{"quoteType", "quoteType"}}, {{"price", "quoteType"}}}},
    {.key = "sector", .sources = {{{"assetProfile", "sector"}}, {{"summaryProfile", "sector"}}}},
    {.key = "country", .sources = {{{"assetProfile", "country"}}, {{"summaryProfile", "country"}}}},
    {.key = "marketCap", .sources = {{{"price", "marketCap"}}, {{"summaryDetail", "marketCap"}}}},
    {.key = "category", .sources = {{{"defaultKeyStatistics", "category"}}}},
    {.key = "annualReportExpenseRatio",
     .sources = {{{"fundProfile", "feesExpensesInvestment", "annualReportExpenseRatio"}},
                 {{"defaultKeyStatistics", "annualReportExpenseRatio"}}}},
    {.key = "netExpenseRatio", .sources = {{{"fundProfile", "feesExpensesInvestment", "netExpRatio"}}}},
};

// A value with the formatted form unwrapped: {"raw": x, "fmt": ...} gives x.
// Null, {} and empty text give nullptr: Yahoo's ways of saying "absent".
const json::Value* usable(const json::Value* v) {
  if (v != nullptr && v->is_object()) {
    // Unwrapping comes before the tests for absence, so {"raw": null} and {"raw": ""} count as
    // absent too.
    if (const json::Value* raw = v->find("raw")) v = raw;
  }
  if (v == nullptr || v->is_null()) return nullptr;
  if (v->is_object() && v->as_object().empty()) return nullptr;
  if (v->is_string() && v->as_string().empty()) return nullptr;
  return v;
}

// Follows the path one key at a time; the first missing step ends the walk with null, which
// usable() passes on. The path must not be empty. The pointer returned points into `modules`.
const json::Value* at(const json::Object& modules, const Source& source) {
  const json::Value* v = json::find(modules, source.path.front());
  for (std::size_t i = 1; v != nullptr && i < source.path.size(); ++i) v = v->find(source.path[i]);
  return usable(v);
}

// Every {raw, fmt} value replaced by its raw value and every {} member
// dropped, at any depth.
json::Value unwrapped(const json::Value& v) {
  if (v.is_array()) {
    json::Array out;
    for (const json::Value& item : v.as_array()) out.push_back(unwrapped(item));
    return out;
  }
  if (!v.is_object()) return v;
  if (const json::Value* raw = v.find("raw")) return *raw;
  json::Object out;
  for (const auto& [key, member] : v.as_object()) {
    // The test looks at the member as served, before unwrapping: {"a": {"b": {}}} becomes {"a":
    // {}}, not {}. Empty objects inside an array are kept, so its length does not change.
    if (member.is_object() && member.as_object().empty()) continue;
    out.emplace_back(key, unwrapped(member));
  }
  return out;
}


}  // namespace

QuoteSummary decode_quote_summary(std::string_view body, std::string_view symbol) {
  const std::string what = "quoteSummary reply for " + std::string(symbol);
  std::optional<json::Value> doc = json::parse(body);
  const json::Value* root = doc ? doc->find("quoteSummary") : nullptr;
  if (root == nullptr || !root->is_object()) throw Failure(FailureKind::BadReply, "unreadable " + what);
  // An error object decides the outcome even if a result stands beside it; a null error falls
  // through to the result.
  if (const json::Value* error = root->find("error"); error != nullptr && error->is_object()) {
    const json::Value* description = error->find("description");
    const json::Value* code = error->find("code");
    const bool not_found = code != nullptr && code->is_string() && code->as_string() == "Not Found";
    throw Failure(not_found ? FailureKind::NotFound : FailureKind::BadReply,
                  description != nullptr && description->is_string() && !description->as_string().empty()
                      ? description->as_string()
                      : "error in " + what);
  }
  const json::Value* result = root->find("result");
  if (result == nullptr || !result->is_array() || result->as_array().empty() ||
      !result->as_array().front().is_object()) {
    throw Failure(FailureKind::NotFound, "no data in " + what);
  }
  // The modules are copied out, since `result` points into `doc`, which ends with this call.
  return QuoteSummary{.modules = result->as_array().front().as_object()};
}

json::Object security_info(const QuoteSummary& summary) {
  json::Object info;
  for (const InfoField& field : kInfoFields) {
    for (const Source& source : field.sources) {
      const json::Value* v = at(summary.modules, source);
      if (v == nullptr) continue;
      if (field.is_name && v->is_string()) {
        std::string name(trim_space(v->as_string()));
        // usable() rejects only empty text, so a name of blanks gets this far. It then counts as
        // absent and the next source is tried: a blank quoteType.longName gives way to
        // price.longName.
        if (name.empty()) continue;
        info.emplace_back(field.key, std::move(name));
      } else {
        info.emplace_back(field.key, *v);
      }
      // The first usable value ends the search, which keeps each key from being added twice.
      break;
    }
  }
  return info;
}

json::Value fund_overview_of(const QuoteSummary& summary) {
  const json::Value* fund = json::find(summary.modules, "fundProfile");
  if (fund == nullptr || !fund->is_object()) return nullptr;
  return unwrapped(*fund);
}

json::Value fund_breakdown_of(const QuoteSummary& summary) {
  const json::Value* holdings = json::find(summary.modules, "topHoldings");
  if (holdings == nullptr || !holdings->is_object()) return nullptr;
  json::Object shares;
  for (const auto& [key, value] : holdings->as_object()) {
    if (!key.ends_with("Position")) continue;
    const json::Value* v = usable(&value);
    if (v == nullptr) continue;
    // A position of 0 is a value and stays in the result; one that gives no number is skipped.
    if (std::optional<double> fraction = json::number_of(*v)) shares.emplace_back(key, percent_of(*fraction));
  }
  if (shares.empty()) return nullptr;
  return shares;
}

double percent_of(double fraction) {
  // Infinities and NaN are written without an exponent, so the digit shift below could not parse
  // them.
  if (!std::isfinite(fraction)) return fraction * 100;
  // The shortest digits that read back as `fraction`, with the decimal
  // exponent raised by two.
  char digits[64];
  // For 0.9993 this writes "9.993e-01"; the exponent -1 becomes 1, and "9.993e1" reads back as
  // 99.93. The shortest form of a double takes at most 24 characters, so the buffer cannot
  // overflow.
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, fraction,
                                       std::chars_format::scientific);
  std::string text(digits, end);
  const std::size_t e = text.find('e');
  const int exponent = std::stoi(text.substr(e + 1));
  text = text.substr(0, e + 1) + std::to_string(exponent + 2);
  double out = 0;
  // Out of range after the shift (a fraction near the largest double): the
  // plain product, an infinity, is the answer.
  if (std::from_chars(text.data(), text.data() + text.size(), out).ec != std::errc()) return fraction * 100;
  return out;
}

}  // namespace mds::yahoo
