#include "bulk/bulk.h"

#include <algorithm>
#include <unordered_map>

#include "base/failure.h"
#include "base/params.h"
#include "base/text.h"

namespace mds::bulk {
namespace {

constexpr std::int64_t kDefaultMaxRetries = 4;

}  // namespace

BulkParams bulk_params(const json::Value& params, std::int64_t default_concurrency) {
  const json::Value& tickers = params::required(params, "tickers");
  if (!tickers.is_array()) {
    throw Failure(FailureKind::BadParam, "'tickers' must be a list, not " + params::shown(tickers));
  }
  return BulkParams{
      .tickers = &tickers.as_array(),
      .concurrency = concurrency_param(params, default_concurrency),
      .max_retries = params::optional_count(params, "max_retries", kDefaultMaxRetries)};
}

std::int64_t concurrency_param(const json::Value& params, std::int64_t fallback) {
  const std::int64_t concurrency = params::optional_count(params, "concurrency", fallback);
  if (concurrency < 1) {
    throw Failure(FailureKind::BadParam,
                  "'concurrency' must be at least 1, not " + std::to_string(concurrency));
  }
  return std::min(concurrency, kMaxConcurrency);
}

std::vector<std::size_t> first_occurrences(const json::Array& tickers) {
  std::vector<std::size_t> first(tickers.size());
  std::unordered_map<std::string_view, std::size_t> seen;
  for (std::size_t i = 0; i < tickers.size(); ++i) {
    first[i] = i;
    if (tickers[i].is_string()) first[i] = seen.try_emplace(tickers[i].as_string(), i).first->second;
  }
  return first;
}

void copy_repeated_entries(json::Array& entries, const std::vector<std::size_t>& first) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (first[i] != i) entries[i] = entries[first[i]];
  }
}

json::Value ok_entry(const json::Value& ticker, json::Value result) {
  return json::Object{{"ticker", ticker}, {"ok", true}, {"result", std::move(result)}};
}

json::Value failed_entry(const json::Value& ticker, const std::string& error) {
  return json::Object{{"ticker", ticker}, {"ok", false}, {"error", error}};
}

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

std::optional<Seconds> Retries::after(const std::exception& failure, Clock& clock) {
  if (left_ <= 0 || !_is_rate_limit(failure)) return std::nullopt;
  --left_;
  return back_off_.next(clock);
}

}  // namespace mds::bulk
