/*
 * Turns transfers that run on the engine into blocking calls. A request is submitted together with
 * an inbox, and the caller then takes a Finished from that inbox and gets its response or its
 * failure. A single request has an inbox of its own, while a batch shares one among its transfers
 * and counts those not yet handed out. The rest are helpers for URLs, version text and failures.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>

#include "base/failure.h"
#include "base/text.h"
#include "net/address.h"
#include "net/engine.h"

namespace mds::net {
namespace {

HttpResponse answer_of(Finished finished) {
  if (finished.failure) throw *finished.failure;
  // A member of a local is not moved implicitly, so without std::move the whole body would be
  // copied.
  return std::move(finished.response);
}

}  // namespace

HttpClient::HttpClient(HttpConfig config)
    : engine_(std::make_unique<Engine>(std::move(config))) {}

// Defined here because destroying the unique_ptr needs the complete Engine, which the header only
// declares.
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::perform(const HttpRequest& request) {
  // A fresh inbox for each call keeps concurrent callers from taking each other's answers, so the
  // tag can be 0 for all.
  auto inbox = std::make_shared<Inbox>();
  engine_->submit(request, 0, inbox);
  return answer_of(inbox->take());
}

void HttpClient::set_user_agent(const std::string& user_agent) {
  engine_->set_user_agent(user_agent);
}

std::string HttpClient::user_agent() const { return engine_->user_agent(); }

std::string HttpClient::http_version() const { return engine_->http_version(); }

bool HttpClient::log_enabled() const noexcept { return engine_->log_enabled(); }

std::uint64_t HttpClient::log_lines_dropped() const noexcept { return engine_->log_lines_dropped(); }

std::vector<std::string> HttpClient::cookies() { return engine_->cookies(); }

void HttpClient::add_cookie(const std::string& netscape_line) {
  engine_->add_cookie(netscape_line);
}

void HttpClient::clear_cookies() { engine_->clear_cookies(); }

// Keeps a reference to the client's engine, so the client must outlive the batch.
HttpMulti::HttpMulti(HttpClient& client)
    : engine_(*client.engine_), inbox_(std::make_shared<Inbox>()) {}

HttpMulti::~HttpMulti() {
  if (unanswered_ > 0) engine_.abandon(std::move(inbox_));
}

void HttpMulti::start(const HttpRequest& request, std::size_t tag) {
  engine_.submit(request, tag, inbox_);
  // Counted only after submit() returns: if it throws, next_outcome() must not wait for an answer
  // that will not come.
  ++unanswered_;
}

std::pair<std::size_t, HttpResponse> HttpMulti::next() {
  auto [tag, outcome] = next_outcome();
  if (const Failure* failure = std::get_if<Failure>(&outcome)) throw *failure;
  return {tag, std::get<HttpResponse>(std::move(outcome))};
}

std::pair<std::size_t, std::variant<HttpResponse, Failure>> HttpMulti::next_outcome() {
  if (unanswered_ == 0) throw Failure(FailureKind::Network, "no HTTP transfer is running");
  Finished finished = inbox_->take();
  // A failure uses up its place in the count too, so a caller can go on collecting after next()
  // has thrown.
  --unanswered_;
  if (finished.failure) return {finished.tag, std::move(*finished.failure)};
  return {finished.tag, std::move(finished.response)};
}

std::string url_escape(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes above 0x7F give valid indexes into kHex: 0xC3 splits into 12 and 3 and
  // becomes "%C3".
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' ||
                       (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // "." and ".." alone would be read as path steps.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

std::string http_library_versions() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::string text = std::string("libcurl ") + info->version;
  std::string under;
  if (info->ssl_version) under = info->ssl_version;
  if (info->nghttp2_version) under += std::string(under.empty() ? "" : ", ") + "nghttp2/" + info->nghttp2_version;
  if (!under.empty()) text += " (" + under + ")";
  return text;
}

bool is_well_formed_url(std::string_view url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  // The copy supplies the terminating NUL that a view may lack. No default scheme is allowed for,
  // so "example.com/x" is refused.
  return parsed && curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(),
                                CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

bool is_name_lookup_failure(const Failure& failure) {
  return failure.kind() == FailureKind::Network &&
         failure.network_cause() == NetworkCause::kNameLookup;
}

}  // namespace mds::net
