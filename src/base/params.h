// Reading a request's params: required keys, optional keys and their types.
// A missing required key fails with the key in single quotes ('ticker').
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace mds::params {

// A value's type as messages name it: "null", "a boolean", "a number",
// "text", "a list", "an object".
const char* type_name(const json::Value& value);
// A value's JSON text for messages ("a number out of range" for a number
// without one, such as 1e999).
std::string json_text(const json::Value& value);
// Numbers and text by their JSON text, other values by their type name.
std::string shown(const json::Value& value);

// Whether a param value counts as not given: null, false, 0, empty text, an
// empty list or an empty object.
bool is_empty(const json::Value& value);

// The value under `key`; throws Failure(FailureKind::MissingKey, "'key'") when absent, and
// Failure(FailureKind::BadParam) when params is not an object.
const json::Value& required(const json::Value& params, std::string_view key);
// The value under `key`, or nullptr when absent.
const json::Value* optional(const json::Value& params, std::string_view key);
// A required text value; fails when absent or not text.
const std::string& required_text(const json::Value& params, std::string_view key);
// An optional text value: nullopt when absent or null; fails when not text.
std::optional<std::string> optional_text(const json::Value& params, std::string_view key);
// An optional date: nullopt when absent, null or empty text; fails with
// Failure(kBadParam) naming the key unless the text is a calendar date
// YYYY-MM-DD.
std::optional<std::string> optional_date(const json::Value& params, std::string_view key);
// A date value read as optional_date reads one (nullopt for null or empty
// text), `name` naming it in failures: "'name' must be a date YYYY-MM-DD, not
// '2025/05/01'", "'name' must be text, not a number".
std::optional<std::string> date_value(const json::Value& value, std::string_view name);
// An optional whole number: `fallback` when absent; a number is cut toward
// zero (and saturates beyond 64 bits); text must spell a whole number
// (surrounding white space and a sign allowed). Anything else, null
// included, fails with Failure(kBadParam) "'key' must be a whole number, not
// <value>".
std::int64_t optional_count(const json::Value& params, std::string_view key,
                            std::int64_t fallback);

}  // namespace mds::params
