// Quick quotes of many symbols from Yahoo's v7 quote, 50 symbols a request,
// where its records are what the chart gives.
#include <algorithm>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/failure.h"
#include "yahoo/client.h"
#include "yahoo/reply.h"
#include "yahoo/v7_quote.h"

namespace mds::yahoo {

namespace {

// A v7 record is some 3 KB, an answer for 50 symbols some 150 KB: a far
// larger one is refused early, so that the requests side by side cannot
// hold much memory between them.
constexpr std::size_t kV7MaxBody = std::size_t{1} << 20;

}  // namespace

std::vector<std::optional<QuickQuote>> YahooClient::quick_quotes(
    const std::vector<std::string>& symbols, std::size_t concurrency) {
  std::vector<std::optional<QuickQuote>> out(symbols.size());
  if (v7_resting()) return out;
  // Each symbol asked once, wherever it stands in `symbols`.
  std::vector<std::string> asked;
  std::map<std::string, std::vector<std::size_t>> places;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (!batchable(symbols[i]) || symbols[i].size() > kMaxSymbolSize) continue;
    auto [it, fresh] = places.try_emplace(symbols[i]);
    if (fresh) asked.push_back(symbols[i]);
    it->second.push_back(i);
  }
  if (asked.empty()) return out;
  Crumb crumb;
  try {
    crumb = session_.current();
  } catch (const Failure& failure) {
    rest_v7(failure);
    return out;
  }
  std::vector<std::size_t> starts;
  for (std::size_t start = 0; start < asked.size(); start += kQuotesPerRequest) starts.push_back(start);
  starts = run_v7_batches(asked, starts, places, crumb, concurrency, out);
  if (starts.empty()) return out;
  // Yahoo refused the crumb: one fresh cookie and crumb for all threads that
  // saw it refused, and the refused batches once more.
  const Failure refused(FailureKind::Unauthorized, "Yahoo Finance refused the crumb for the v7 quote");
  std::optional<Crumb> replacement = session_.refresh(crumb.generation);
  if (!replacement) {
    rest_v7(refused);
    return out;
  }
  if (!run_v7_batches(asked, starts, places, *replacement, concurrency, out).empty()) rest_v7(refused);
  return out;
}

std::vector<std::size_t> YahooClient::run_v7_batches(
    const std::vector<std::string>& asked, const std::vector<std::size_t>& starts,
    const std::map<std::string, std::vector<std::size_t>>& places, const Crumb& crumb,
    std::size_t concurrency, std::vector<std::optional<QuickQuote>>& out) {
  const std::span<const std::string> all(asked);
  const auto batch = [&](std::size_t start) {
    return all.subspan(start, std::min(kQuotesPerRequest, asked.size() - start));
  };
  net::HttpMulti transfers(http_);
  std::vector<std::size_t> refused;
  std::size_t next = 0, running = 0;
  bool failed = false;  // no new batch goes after one that failed
  while (running > 0 || (next < starts.size() && !failed)) {
    for (; running < std::max<std::size_t>(concurrency, 1) && next < starts.size() && !failed; ++next) {
      transfers.start(crumb_request(YahooHost::kQuery2, v7_quote_path(batch(starts[next])), crumb,
                                    kV7MaxBody),
                      next);
      ++running;
    }
    auto [tag, answer] = transfers.next_outcome();
    --running;
    std::optional<Failure> failure;
    if (Failure* f = std::get_if<Failure>(&answer)) {
      failure = std::move(*f);
    } else {
      const net::HttpResponse& response = std::get<net::HttpResponse>(answer);
      failure = reply_failure(response, "v7 quote");
      if (!failure) {
        try {
          const auto quotes = decode_v7_quotes(response.body, clock_.now());
          for (const std::string& symbol : batch(starts[tag])) {
            const auto found = quotes.find(symbol);
            if (found == quotes.end()) continue;
            for (const std::size_t place : places.at(symbol)) out[place] = found->second;
          }
        } catch (const Failure& f) {
          failure = f;
        }
      }
    }
    if (!failure) continue;
    if (failure->kind() == FailureKind::Unauthorized) {
      refused.push_back(starts[tag]);
    } else {
      failed = true;
      rest_v7(*failure);
    }
  }
  return refused;
}

void YahooClient::rest_v7(const Failure& failure) {
  if (failure.kind() == FailureKind::BreakerOpen || failure.kind() == FailureKind::Network) return;
  std::lock_guard<std::mutex> lock(mu_);
  v7_rest_until_ = clock_.monotonic() + kV7Rest.count();
  v7_last_failure_ = failure.message();
  ++v7_rests_;
}

bool YahooClient::v7_resting() {
  std::lock_guard<std::mutex> lock(mu_);
  return clock_.monotonic() < v7_rest_until_;
}

}  // namespace mds::yahoo
