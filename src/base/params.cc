#include "base/params.h"

#include "base/failure.h"
#include "base/text.h"
#include "json/writer.h"

namespace mds::params {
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

std::string json_text(const json::Value& v) {
  try {
    return json::to_string(v);
  } catch (const json::SerializeError&) {
    return "a number out of range";
  }
}

std::string shown(const json::Value& v) {
  if (v.is_number() || v.is_string()) return json_text(v);
  return type_name(v);
}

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
  if (!v.is_string()) {
    throw Failure(FailureKind::BadParam, "'" + std::string(key) + "' must be text, not " + type_name(v));
  }
  return v.as_string();
}

std::optional<std::string> optional_text(const json::Value& params, std::string_view key) {
  const json::Value* v = optional(params, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    throw Failure(FailureKind::BadParam, "'" + std::string(key) + "' must be text, not " + type_name(*v));
  }
  return v->as_string();
}

std::optional<std::string> optional_date(const json::Value& params, std::string_view key) {
  std::optional<std::string> text = optional_text(params, key);
  if (!text || text->empty()) return std::nullopt;
  if (!is_date(*text)) {
    throw Failure(FailureKind::BadParam,
                  "'" + std::string(key) + "' must be a date YYYY-MM-DD, not '" + *text + "'");
  }
  return text;
}

}  // namespace mds::params
