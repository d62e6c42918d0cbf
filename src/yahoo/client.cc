/*
 * Sets up the transport, pacing and session that a client's lookups share, and turns one symbol's
 * chart answer into a quick quote. A quote request is built by chart_request(), sent through
 * http_, checked and decoded by chart_of(), then reduced by quick_quote_from(); the batch lookups
 * reuse these same steps around their own transfers. The Yahoo addresses come from url(), so a
 * configured base URL redirects them together. A saved session changes both the User-Agent of
 * http_ and the state of session_, which is why set_cache_location() updates the two in one call.
 */
#include "yahoo/client.h"

#include <algorithm>
#include <cmath>

#include "base/failure.h"
#include "base/text.h"
#include "net/address.h"
#include "yahoo/headers.h"
#include "yahoo/reply.h"
#include "yahoo/session_file.h"
#include "yahoo/timezone.h"

namespace mds::yahoo {

// Members are initialised in the order the class declares them, so config_ must stay first: the
// parameter is moved from, and http_ and the url() calls for session_ read config_. The pacer
// keeps references to the clock, which must therefore outlive the client.
YahooClient::YahooClient(YahooConfig config, Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      pacer_(std::make_shared<Pacer>([&clock] { return clock.monotonic(); },
                                     [&clock] { return clock.now(); })),
      http_(net::HttpConfig{.user_agent = config_.user_agent,
                       .fallback_user_agent =
                           config_.user_agent_from_env ? "" : kFallbackUserAgent,
                       .stall_timeout = config_.stall_timeout,
                       .transfer_timeout = config_.transfer_timeout,
                       .ca_bundle = config_.ca_bundle,
                       .connect_to = config_.connect_to,
                       .gate = pacer_,
                       .log = config_.log}),
      session_(http_, SessionUrls{.cookie = url(YahooHost::kCookie, "/"),
                            .consent_start = url(YahooHost::kFinance, "/quote/AAPL"),
                            .crumb = url(YahooHost::kQuery1, "/v1/test/getcrumb"),
                            .origin = url(YahooHost::kFinance, "")},
            clock_) {}

QuickQuote YahooHandle::quick_quote() {
  return quick_quote_from(client_.chart(symbol_, kQuoteChartQuery, kSmallChartMaxBody));
}

std::unique_ptr<SecurityHandle> YahooClient::open(const std::string& symbol) {
  return std::make_unique<YahooHandle>(*this, symbol);
}

void YahooClient::set_cache_location(const std::string& folder) {
  // Read once for the folder, and handed to both that need it.
  SessionLoad saved = load_session(session_file_path(folder), session_.crumb_url(), clock_.now());
  // The identity that obtained the saved session goes on with it.
  if (!config_.user_agent_from_env && saved.session && !saved.session->user_agent.empty()) {
    // Has to precede set_folder(), whose argument moves `saved` away.
    http_.set_user_agent(saved.session->user_agent);
  }
  session_.set_folder(folder, std::move(saved));
}

std::string YahooClient::saved_session_status(const std::string& folder) const {
  SessionLoad saved = load_session(session_file_path(folder), session_.crumb_url(), clock_.now());
  if (config_.user_agent_from_env) require_user_agent(saved, config_.user_agent);
  return saved.session ? "usable" : saved.status;
}

json::Value YahooClient::diagnostics() {
  json::Value out = pacer_->diagnostics();
  const std::string agent = http_.user_agent();
  // Read from http_ rather than config_, because the agent in use can change after construction,
  // as set_cache_location() shows.
  const char* agent_class = agent == kDefaultUserAgent    ? "browser"
                            : agent == kFallbackUserAgent ? "compatible"
                                                          : "custom";
  const std::string version = http_.http_version();
  out.as_object().emplace_back(
      "identity",
      json::Object{{"userAgentClass", agent_class},
                   {"userAgent", agent},
                   {"httpVersion", version.empty() ? json::Value() : json::Value(version)},
                   {"proxy", net::proxy_variable(url(YahooHost::kQuery2, "/")).has_value()}});
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The end of the rest starts at 0, so v7 counts as usable until a first failure sets it.
    // Rounding up keeps a resting state from reporting zero: 0.4 seconds left gives 1. The lock
    // covers the v7 fields alone and is released before the session is asked for its part.
    const double left = v7_rest_until_ - clock_.monotonic();
    json::Object v7{{"state", left > 0 ? "resting" : "usable"}};
    if (left > 0) v7.emplace_back("secondsToRetry", std::ceil(left));
    v7.emplace_back("rests", static_cast<long long>(v7_rests_));
    v7.emplace_back("lastFailure", v7_last_failure_.empty() ? json::Value() : json::Value(v7_last_failure_));
    out.as_object().emplace_back("v7Quote", std::move(v7));
  }
  out.as_object().emplace_back("session", session_.diagnostics());
  out.as_object().emplace_back("savedSession", session_.saved_session_status());
  out.as_object().emplace_back(
      "log", json::Object{{"enabled", http_.log_enabled()},
                          {"linesDropped", static_cast<long long>(http_.log_lines_dropped())}});
  return out;
}

std::string YahooClient::url(YahooHost host, std::string_view path_and_query) const {
  std::string base = config_.base_url;
  // With a base URL set, `host` has no effect. The parts are joined as they are, so the path
  // brings its own leading slash.
  if (base.empty()) {
    switch (host) {
      case YahooHost::kQuery1: base = "https://query1.finance.yahoo.com"; break;
      case YahooHost::kQuery2: base = "https://query2.finance.yahoo.com"; break;
      case YahooHost::kCookie: base = "https://fc.yahoo.com"; break;
      case YahooHost::kFinance: base = "https://finance.yahoo.com"; break;
    }
  }
  return base + std::string(path_and_query);
}

net::HttpRequest YahooClient::api_request(YahooHost host, std::string_view path_and_query) const {
  return net::HttpRequest{.url = url(host, path_and_query), .headers = kApiHeaders};
}

std::string YahooClient::symbol_segment(const std::string& symbol) {
  // Counted in bytes before escaping: 256 pass, 257 throw.
  if (symbol.size() > kMaxSymbolSize) {
    throw Failure(FailureKind::BadParam, "a symbol must be at most " + std::to_string(kMaxSymbolSize) +
                                             " bytes, not " + std::to_string(symbol.size()));
  }
  // "=" may stay as it is in a symbol (EURUSD=X); everything that could end
  // the path segment or start the query is escaped.
  return net::url_escape(symbol, "=");
}

net::HttpRequest YahooClient::chart_request(const std::string& symbol, std::string_view query,
                                            std::size_t max_body) const {
  // Only the symbol is escaped; `query` goes in unchanged and must already be valid in a URL. A
  // symbol A/B becomes the single segment A%2FB.
  const std::string path = "/v8/finance/chart/" + symbol_segment(symbol) + "?" + std::string(query);
  net::HttpRequest request = api_request(YahooHost::kQuery2, path);
  request.max_body = max_body;
  return request;
}

Chart YahooClient::chart(const std::string& symbol, std::string_view query, std::size_t max_body) {
  return chart_of(http_.perform(chart_request(symbol, query, max_body)), symbol);
}

Chart YahooClient::chart_of(const net::HttpResponse& response, const std::string& symbol) {
  check_reply(response, "chart of " + symbol);
  return decode_chart(response.body, symbol);
}

namespace {

bool usable_close(double close) { return std::isfinite(close) && close > 0; }

// The close of the newest bar with a usable close dated before `day`.
std::optional<double> close_before(const Chart& chart, const ExchangeZone& zone, std::int32_t day) {
  // The index is tested before it is decremented, so the unsigned count ends after bar 0 and an
  // empty chart is never indexed.
  for (std::size_t i = chart.timestamps.size(); i-- > 0;) {
    if (usable_close(chart.close[i]) && zone.local_day(chart.timestamps[i]) < day) {
      return chart.close[i];
    }
  }
  return std::nullopt;
}

}  // namespace

QuickQuote quick_quote_from(const Chart& chart) {
  QuickQuote q;
  const ChartMeta& meta = chart.meta;
  // A dead symbol answers with a placeholder: no currency and no bars.
  if (!meta.currency && chart.timestamps.empty()) return q;
  q.last_price = meta.regular_market_price;
  q.currency = meta.currency;
  const std::optional<double> chart_previous =
      meta.chart_previous_close ? meta.chart_previous_close : meta.previous_close;
  if (chart.timestamps.empty()) {
    q.previous_close = chart_previous;
    return q;
  }
  const ExchangeZone zone = ExchangeZone::find(meta.timezone);
  std::optional<std::int32_t> price_day;
  if (meta.regular_market_time) price_day = zone.local_day(*meta.regular_market_time);

  // Some funds' regularMarketPrice lags their bars by months while the newest
  // NAV is a bar of the same answer: a bar of a later day is the last price.
  std::size_t last = chart.timestamps.size();
  while (last > 0 && !usable_close(chart.close[last - 1])) --last;
  // `last` is one past the newest usable bar, or 0 when there is none: closes 10, 11, NaN give 2.
  if (last > 0) {
    const std::int32_t bar_day = zone.local_day(chart.timestamps[last - 1]);
    // The comparison is strict, so a bar of the same day leaves the meta price in place. Without a
    // market time, a bar replaces the price only when the meta has none.
    if (!meta.regular_market_price || (price_day && bar_day > *price_day)) {
      q.last_price = chart.close[last - 1];
      q.previous_close = close_before(chart, zone, bar_day);
      if (!q.previous_close) q.previous_close = chart_previous;
      return q;
    }
  }

  // The day of the last price is the later of the newest usable bar's and
  // regularMarketTime's; the newest bar before it is the previous session.
  std::int32_t today = zone.local_day(chart.timestamps[last > 0 ? last - 1 : 0]);
  // Index 0 above is valid because a chart without bars has already returned. With usable bars for
  // Monday and Tuesday, a market time on Wednesday makes Tuesday's close the previous one; a
  // market time on Tuesday makes it Monday's.
  if (price_day) today = std::max(today, *price_day);
  q.previous_close = close_before(chart, zone, today);
  // Reached when no usable bar is older than `today`, for instance when every close is missing.
  if (!q.previous_close) q.previous_close = chart_previous;
  return q;
}

}  // namespace mds::yahoo
