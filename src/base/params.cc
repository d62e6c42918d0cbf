#include "base/params.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/failure.h"
#include "base/text.h"
#include "json/writer.h"

namespace mds::params {
namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kSmallest = std::numeric_limits<std::int64_t>::min();

// Text that spells a whole number (surrounding white space and a sign
// allowed); numbers beyond 64 bits saturate.
std::optional<std::int64_t> whole_number_in(std::string_view text) {
  // Space is trimmed before the sign is read, so " -12 " gives -12, while "- 12", "+" and "1.5"
  // give nothing.
  text = trim_space(text);
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // The magnitude is parsed without its sign, so -9223372036854775808 also lands here, and the
  // clamped result is exactly its value.
  if (ec == std::errc::result_out_of_range || magnitude > static_cast<std::uint64_t>(kLargest)) {
    return negative ? kSmallest : kLargest;
  }
  return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

const char* type_name(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null: return "null";
    case json::Value::Type::Bool: return "a boolean";
    case json::Value::Type::Int:
    case json::Value::Type::BigInt:
    case json::Value::Type::Double: return "a number";
    case json::Value::Type::String: return "text";
    case json::Value::Type::Array:
    case json::Value::Type::Records: return "a list";
    case json::Value::Type::Object: return "an object";
  }
  return "a value";
}

// Used while building error messages, so a value the writer refuses becomes a phrase instead of a
// second exception.
std::string json_text(const json::Value& v) {
  try {
    return json::to_string(v);
  } catch (const json::SerializeError&) {
    return "a number out of range";
  }
}

// Numbers and text appear by value, everything else by kind alone, which keeps a long list or
// object out of the message.
std::string shown(const json::Value& v) {
  if (v.is_number() || v.is_string()) return json_text(v);
  return type_name(v);
}

namespace {

Failure not_text(const json::Value& v, std::string_view name) {
  return Failure(FailureKind::BadParam, "'" + std::string(name) + "' must be text, not " + type_name(v));
}

}  // namespace

// Zero counts as empty, -0.0 included, but NaN and the text "0" do not.
bool is_empty(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null: return true;
    case json::Value::Type::Bool: return !v.as_bool();
    case json::Value::Type::Int: return v.as_int() == 0;
    case json::Value::Type::Double: return v.as_double() == 0.0;
    case json::Value::Type::String: return v.as_string().empty();
    case json::Value::Type::Array: return v.as_array().empty();
    case json::Value::Type::Object: return v.as_object().empty();
    case json::Value::Type::BigInt: return false;
    case json::Value::Type::Records: return v.as_records().empty();
  }
  return false;
}

// An absent key gives a null pointer, whereas a key holding JSON null gives a pointer to that null
// value; callers must tell the two apart.
const json::Value* optional(const json::Value& params, std::string_view key) {
  if (!params.is_object()) {
    throw Failure(FailureKind::BadParam, std::string("params must be an object, not ") + type_name(params));
  }
  return params.find(key);
}

const json::Value& required(const json::Value& params, std::string_view key) {
  const json::Value* v = optional(params, key);
  if (v == nullptr) throw Failure(FailureKind::MissingKey, "'" + std::string(key) + "'");
  return *v;
}

const std::string& required_text(const json::Value& params, std::string_view key) {
  const json::Value& v = required(params, key);
  if (!v.is_string()) throw not_text(v, key);
  return v.as_string();
}

std::optional<std::string> optional_text(const json::Value& params, std::string_view key) {
  const json::Value* v = optional(params, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw not_text(*v, key);
  return v->as_string();
}

std::optional<std::string> optional_date(const json::Value& params, std::string_view key) {
  const json::Value* v = optional(params, key);
  if (v == nullptr) return std::nullopt;
  return date_value(*v, key);
}

std::optional<std::string> date_value(const json::Value& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw not_text(value, name);
  const std::string& text = value.as_string();
  if (text.empty()) return std::nullopt;
  if (!is_date(text)) {
    throw Failure(FailureKind::BadParam,
                  "'" + std::string(name) + "' must be a date YYYY-MM-DD, not '" + text + "'");
  }
  return text;
}

std::int64_t optional_count(const json::Value& params, std::string_view key,
                            std::int64_t fallback) {
  const json::Value* v = optional(params, key);
  // Only an absent key takes the fallback; an explicit null falls through to the failure at the
  // end.
  if (v == nullptr) return fallback;
  switch (v->type()) {
    case json::Value::Type::Int: return v->as_int();
    case json::Value::Type::BigInt:
      return v->as_bigint().text.starts_with('-') ? kSmallest : kLargest;
    case json::Value::Type::Double:
      if (std::isfinite(v->as_double())) {
        // The fraction is dropped toward zero: 2.9 gives 2 and -2.9 gives -2.
        const double cut = std::trunc(v->as_double());
        // Converting a double outside the 64-bit range is undefined, so the limits are tested
        // first. 2^63 is already one too large, hence >=, while -2^63 still fits, hence <.
        if (cut >= 0x1p63) return kLargest;
        if (cut < -0x1p63) return kSmallest;
        return static_cast<std::int64_t>(cut);
      }
      break;
    case json::Value::Type::String:
      if (std::optional<std::int64_t> n = whole_number_in(v->as_string())) return *n;
      break;
    default: break;
  }
  throw Failure(FailureKind::BadParam,
                "'" + std::string(key) + "' must be a whole number, not " + shown(*v));
}

}  // namespace mds::params
