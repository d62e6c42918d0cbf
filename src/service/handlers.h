// The method table and dispatch of one request to its handler.
#pragma once

#include <span>
#include <string_view>

#include "json/value.h"
#include "marketdata/market_data.h"

namespace mds::service {

using HandlerFn = json::Value (*)(marketdata::MarketData& client, const json::Value& params);

struct Handler {
  std::string_view method;
  HandlerFn fn;
};

// Every method the service answers, fixed at build time.
extern const std::span<const Handler> HANDLERS;

// Params as handlers see them: absent, null, false, 0, "", [] and {} become
// an empty object; anything else is passed on as it is.
json::Value normalized_params(const json::Value* params);

// Calls the handler that the request's "method" names with the request's
// params. Throws Failure "unknown method: <method>" for an absent or unknown
// method (a method that is not text is shown as its JSON text).
json::Value handle(marketdata::MarketData& client, const json::Value& request);

}  // namespace mds::service
