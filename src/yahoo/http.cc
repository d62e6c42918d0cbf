/*
 * Gives callers a blocking interface to the engine: a request is submitted together with an inbox,
 * and the caller waits on that inbox for the result. A single transfer gets an inbox of its own,
 * while a batch shares one and tells its answers apart by tag. The free functions below escape URL
 * text, describe the library, look up proxy settings and classify failures without touching the
 * engine.
 */
#include "yahoo/http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <span>

#include "base/failure.h"
#include "base/text.h"
#include "yahoo/engine.h"

namespace mds::yahoo {
namespace {

// A failure travels through the inbox as a value and is thrown only here, on the thread that
// collects the answer.
HttpResponse answer_of(Finished finished) {
  if (finished.failure) throw *finished.failure;
  return std::move(finished.response);
}

}  // namespace

HttpClient::HttpClient(HttpConfig config)
    : engine_(std::make_unique<Engine>(std::move(config))) {}

// Defined here rather than in the header because unique_ptr needs the complete Engine type to
// delete it.
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::perform(const HttpRequest& request) {
  auto inbox = std::make_shared<Inbox>();
  engine_->submit(request, 0, inbox);
  return answer_of(inbox->take());
}

void HttpClient::set_user_agent(const std::string& user_agent) {
  engine_->set_user_agent(user_agent);
}

std::string HttpClient::user_agent() const { return engine_->user_agent(); }

std::string HttpClient::http_version() const { return engine_->http_version(); }

std::vector<std::string> HttpClient::cookies() { return engine_->cookies(); }

void HttpClient::add_cookie(const std::string& netscape_line) {
  engine_->add_cookie(netscape_line);
}

void HttpClient::clear_cookies() { engine_->clear_cookies(); }

HttpMulti::HttpMulti(HttpClient& client)
    : engine_(*client.engine_), inbox_(std::make_shared<Inbox>()) {}

// The batch holds only a reference to the client's engine, so it must be destroyed before the
// client.
HttpMulti::~HttpMulti() {
  if (unanswered_ > 0) engine_.abandon(std::move(inbox_));
}

void HttpMulti::start(const HttpRequest& request, std::size_t tag) {
  engine_.submit(request, tag, inbox_);
  // Counted after submit() returns, so a submit() that throws leaves no answer for next() to wait
  // for.
  ++unanswered_;
}

std::pair<std::size_t, HttpResponse> HttpMulti::next() {
  if (unanswered_ == 0) throw Failure(FailureKind::Network, "no HTTP transfer is running");
  Finished finished = inbox_->take();
  // Lowered before answer_of() can throw: a failed transfer has been handed out too, and counting
  // it still would make a later next() wait for an answer that never comes.
  --unanswered_;
  const std::size_t tag = finished.tag;
  return {tag, answer_of(std::move(finished))};
}

std::string url_escape(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up give table indexes of 0 to 15: the byte 0xC3 becomes
  // "%C3". A zero byte is escaped even if `keep` contains it.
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
  // Either version may be null, depending on how libcurl was built; the comma and the parentheses
  // appear only when there is something to separate or enclose.
  if (info->ssl_version) under = info->ssl_version;
  if (info->nghttp2_version) under += std::string(under.empty() ? "" : ", ") + "nghttp2/" + info->nghttp2_version;
  if (!under.empty()) text += " (" + under + ")";
  return text;
}

std::optional<std::pair<std::string, std::string>> proxy_variable(std::string_view url) {
  static constexpr const char* kForHttps[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  static constexpr const char* kForHttp[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
  const bool https = url.starts_with("https://");
  for (const char* name : https ? std::span<const char* const>(kForHttps)
                                : std::span<const char* const>(kForHttp)) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset and the search goes on: with https_proxy empty and
    // ALL_PROXY set, an https URL gets ALL_PROXY. Array order decides between several that are
    // set.
    if (value != nullptr && *value != '\0') return std::pair<std::string, std::string>(name, value);
  }
  return std::nullopt;
}

bool is_name_lookup_failure(const Failure& failure) {
  // libcurl says "Could not resolve host: <name>", or "Couldn't resolve host
  // name" without its error buffer.
  return failure.kind() == FailureKind::Network &&
         ascii_lower(failure.message()).find("resolve host") != std::string::npos;
}

}  // namespace mds::yahoo
