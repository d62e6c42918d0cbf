#include "service/handlers.h"

#include <array>

#include "json/writer.h"
#include "marketdata/failure.h"
#include "prices/quote.h"

namespace mds::service {
namespace {

constexpr std::array kHandlers = {
    Handler{"quote", &prices::quote},
};

bool is_empty_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::Type::Null: return true;
    case json::Value::Type::Bool: return !v.as_bool();
    case json::Value::Type::Int: return v.as_int() == 0;
    case json::Value::Type::Double: return v.as_double() == 0.0;
    case json::Value::Type::String: return v.as_string().empty();
    case json::Value::Type::Array: return v.as_array().empty();
    case json::Value::Type::Object: return v.as_object().empty();
    case json::Value::Type::BigInt: return false;
  }
  return false;
}

}  // namespace

const std::span<const Handler> HANDLERS(kHandlers);

json::Value normalized_params(const json::Value* params) {
  if (params == nullptr || is_empty_value(*params)) return json::Object{};
  return *params;
}

json::Value handle(marketdata::MarketData& client, const json::Value& request) {
  const json::Value* method = request.find("method");
  if (method != nullptr && method->is_string()) {
    for (const Handler& h : HANDLERS) {
      if (h.method == method->as_string()) {
        return h.fn(client, normalized_params(request.find("params")));
      }
    }
    throw Failure(kBadParam, "unknown method: " + method->as_string());
  }
  std::string shown;
  try {
    shown = method ? json::to_string(*method) : "null";
  } catch (const json::SerializeError&) {
    shown = "a number out of range";
  }
  throw Failure(kBadParam, "unknown method: " + shown);
}

}  // namespace mds::service
