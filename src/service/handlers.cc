/*
 * Maps the method name in a request to a function through one fixed table. A request enters at
 * handle, which searches the table, normalizes the params and returns the handler's result; a name
 * without a match ends in a Failure. The shared client is passed through to the handler.
 */
#include "service/handlers.h"

#include <array>

#include "base/failure.h"
#include "base/params.h"
#include "json/writer.h"
#include "prices/dividends.h"
#include "prices/history.h"
#include "prices/quote.h"
#include "prices/quote_bulk.h"
#include "prices/splits.h"
#include "profiles/profile.h"
#include "profiles/profile_bulk.h"
#include "search/search.h"

namespace mds::service {
namespace {

// What the client has seen since the process started; takes no params.
json::Value diagnostics(marketdata::MarketData& client, const json::Value&) {
  return client.diagnostics();
}

constexpr std::array kHandlers = {
    Handler{"quote", &prices::quote},
    Handler{"quote_bulk", &prices::quote_bulk},
    Handler{"history", &prices::history},
    Handler{"history_bulk", &prices::history_bulk},
    Handler{"splits_bulk", &prices::splits_bulk},
    Handler{"dividends_bulk", &prices::dividends_bulk},
    Handler{"profile", &profiles::profile},
    Handler{"profile_bulk", &profiles::profile_bulk},
    Handler{"search", &search::search},
    Handler{"diagnostics", &diagnostics},
};

}  // namespace

// A view of the static array above, giving other files access without exposing its size.
const std::span<const Handler> HANDLERS(kHandlers);

json::Value normalized_params(const json::Value* params) {
  // The null test has to come first, as the second operand dereferences the pointer.
  if (params == nullptr || params::is_empty(*params)) return json::Object{};
  return *params;
}

json::Value handle(marketdata::MarketData& client, const json::Value& request) {
  const json::Value* method = request.find("method");
  if (method != nullptr && method->is_string()) {
    for (const Handler& h : HANDLERS) {
      // Names must match exactly, including case; the first matching entry wins.
      if (h.method == method->as_string()) {
        return h.fn(client, normalized_params(request.find("params")));
      }
    }
    throw Failure(FailureKind::BadParam, "unknown method: " + method->as_string());
  }
  // An absent method is reported as null, and a method of 5 as "unknown method: 5".
  throw Failure(FailureKind::BadParam,
                "unknown method: " + (method ? params::json_text(*method) : std::string("null")));
}

}  // namespace mds::service
