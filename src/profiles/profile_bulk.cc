#include "profiles/profile_bulk.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/failure.h"
#include "base/params.h"
#include "base/text.h"
#include "json/writer.h"
#include "profiles/profile.h"

namespace mds::profiles {
namespace {

constexpr std::int64_t kDefaultConcurrency = 1;
constexpr std::int64_t kDefaultMaxRetries = 4;

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kSmallest = std::numeric_limits<std::int64_t>::min();

// Text that spells a whole number (surrounding white space and a sign
// allowed); numbers beyond 64 bits saturate.
std::optional<std::int64_t> whole_number_in(std::string_view text) {
  text = trim_space(text);
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec == std::errc::result_out_of_range || magnitude > static_cast<std::uint64_t>(kLargest)) {
    return negative ? kSmallest : kLargest;
  }
  return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

// A count param: absent gives `fallback`; a number is cut toward zero (and
// saturates beyond 64 bits); text must spell a whole number; anything else,
// null included, fails the request.
std::int64_t count_param(const json::Value& params, std::string_view key, std::int64_t fallback) {
  const json::Value* v = params::optional(params, key);
  if (v == nullptr) return fallback;
  switch (v->type()) {
    case json::Value::Type::Int: return v->as_int();
    case json::Value::Type::BigInt: return v->as_bigint().text.starts_with('-') ? kSmallest : kLargest;
    case json::Value::Type::Double:
      if (std::isfinite(v->as_double())) {
        const double cut = std::trunc(v->as_double());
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
  throw Failure(FailureKind::BadParam, "'" + std::string(key) + "' must be a whole number, not " + params::shown(*v));
}

}  // namespace

bool _is_rate_limit(std::string_view kind, std::string_view message) {
  if (ascii_lower(kind).find("ratelimit") != std::string::npos) return true;
  const std::string lower = ascii_lower(message);
  for (std::string_view sign : {"too many requests", "rate limit", "429"}) {
    if (lower.find(sign) != std::string::npos) return true;
  }
  return false;
}

bool _is_rate_limit(const std::exception& failure) {
  const auto* f = dynamic_cast<const Failure*>(&failure);
  if (f == nullptr) return _is_rate_limit(std::string_view(), failure.what());
  // The client reads Yahoo's own words where it meets them and gives
  // throttling its kind; its messages are not searched again, since they hold
  // symbols and addresses ("HTTP 500 ... for quoteSummary of 4290.T"). A
  // refusal of the client's own breaker is not retried: nothing was sent, and
  // nothing will be until the time its message gives.
  return f->kind() == FailureKind::RateLimit;
}

json::Value fetch_one(marketdata::MarketData& client, const json::Value& symbol,
                      std::int64_t max_retries) {
  const json::Value params = json::Object{{"ticker", symbol}};
  marketdata::BackOff back_off;
  std::string error;
  for (std::int64_t attempt = 0;; ++attempt) {
    try {
      return json::Object{{"ticker", symbol}, {"ok", true}, {"result", profile(client, params)}};
    } catch (const std::exception& failure) {
      // A symbol's failure becomes its entry and never fails the request.
      error = message_of(failure);
      if (!_is_rate_limit(failure) || attempt >= max_retries) break;
    }
    client.clock().sleep_for(back_off.next(client.clock()));
  }
  return json::Object{{"ticker", symbol}, {"ok", false}, {"error", error}};
}

json::Value profile_bulk(marketdata::MarketData& client, const json::Value& params) {
  const json::Value& tickers = params::required(params, "tickers");
  if (!tickers.is_array()) throw Failure(FailureKind::BadParam, "'tickers' must be a list, not " + params::shown(tickers));
  const std::int64_t concurrency = count_param(params, "concurrency", kDefaultConcurrency);
  if (concurrency < 1) {
    throw Failure(FailureKind::BadParam, "'concurrency' must be at least 1, not " + std::to_string(concurrency));
  }
  const std::int64_t max_retries = count_param(params, "max_retries", kDefaultMaxRetries);

  const json::Array& symbols = tickers.as_array();
  json::Array entries(symbols.size());  // each slot written by one worker only
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr crash;  // guarded by mu; fetch_one itself never throws
  const auto work = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < symbols.size();) {
        entries[i] = fetch_one(client, symbols[i], max_retries);
      }
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (!crash) crash = std::current_exception();
    }
  };
  {
    // More workers than symbols would only sit idle.
    const std::int64_t workers = std::min({concurrency, kMaxWorkers, static_cast<std::int64_t>(symbols.size())});
    std::vector<std::jthread> pool;
    for (std::int64_t i = 0; i < workers; ++i) pool.emplace_back(work);
  }  // joins every worker
  if (crash) std::rethrow_exception(crash);
  return entries;
}

}  // namespace mds::profiles
