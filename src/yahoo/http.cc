#include "yahoo/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/failure.h"

namespace mds::yahoo {
namespace {

// Bodies above this size are refused rather than held in memory.
constexpr std::size_t kMaxBody = 256u << 20;

struct Transfer {
  std::string body;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->body.size() + n > kMaxBody) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// An address without its query, for messages: it names the host and the
// symbol, and keeps the crumb out.
std::string_view without_query(std::string_view url) {
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

HttpSession::HttpSession(HttpConfig config) : config_(std::move(config)) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpSession::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpSession::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  for (const std::string& entry : config_.connect_to) {
    connect_to_ = curl_slist_append(static_cast<curl_slist*>(connect_to_), entry.c_str());
  }
}

HttpSession::~HttpSession() {
  curl_share_cleanup(share_);
  curl_slist_free_all(static_cast<curl_slist*>(connect_to_));
}

void HttpSession::lock(void*, int data, int, void* self) {
  static_cast<HttpSession*>(self)->locks_[data % 8].lock();
}

void HttpSession::unlock(void*, int data, void* self) {
  static_cast<HttpSession*>(self)->locks_[data % 8].unlock();
}

struct HttpSession::Easy {
  std::unique_ptr<CURL, EasyDeleter> handle;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::string url;
  std::string post_body;  // libcurl reads a POST body from here while it runs
  char error[CURL_ERROR_SIZE] = "";
  Transfer transfer;
  std::size_t tag = 0;  // for HttpMulti
};

std::unique_ptr<HttpSession::Easy> HttpSession::prepare(const HttpRequest& request) {
  auto easy = std::make_unique<Easy>();
  easy->handle.reset(curl_easy_init());
  if (!easy->handle) throw Failure(FailureKind::Network, "cannot start an HTTP transfer");
  CURL* c = easy->handle.get();
  for (const auto& h : request.headers) {
    curl_slist* grown = curl_slist_append(easy->headers.get(), h.c_str());
    if (grown == nullptr) throw Failure(FailureKind::Network, "out of memory for HTTP headers");
    easy->headers.release();
    easy->headers.reset(grown);
  }
  easy->url = request.url;
  easy->post_body = request.post_body;

  curl_easy_setopt(c, CURLOPT_URL, easy->url.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, share_);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, easy->error);
  curl_easy_setopt(c, CURLOPT_PRIVATE, easy.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, config_.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, easy->headers.get());
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // advertise and decode gzip, br, zstd
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Transfers started together wait for the first connection to learn
  // whether it multiplexes, so that they share it. Only TLS connections can
  // (HTTP/2 is negotiated in the handshake); over plain HTTP the wait would
  // only hold the others back until the first answer.
  curl_easy_setopt(c, CURLOPT_PIPEWAIT, request.url.rfind("https://", 0) == 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // turn on the (shared) cookie engine
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config_.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config_.stall_timeout.count()));
  if (!config_.ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config_.ca_bundle.c_str());
  if (connect_to_) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to_);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &easy->transfer);
  if (request.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(easy->post_body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, easy->post_body.c_str());
  }
  return easy;
}

HttpResponse HttpSession::finish(Easy& easy, int curl_code) {
  const auto code = static_cast<CURLcode>(curl_code);
  CURL* c = easy.handle.get();
  if (easy.transfer.too_large) {
    throw Failure(FailureKind::BadReply, "reply from " + easy.url + " is larger than " +
                                 std::to_string(kMaxBody >> 20) + " MB");
  }
  if (code != CURLE_OK) {
    throw Failure(FailureKind::Network, std::string(*easy.error ? easy.error : curl_easy_strerror(code)) + " (" +
                                std::string(without_query(easy.url)) + ")");
  }
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    response.content_type = type;
  }
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    response.location = location;
  }
  response.body = std::move(easy.transfer.body);
  return response;
}

HttpResponse HttpSession::perform(const HttpRequest& request) {
  std::unique_ptr<Easy> easy = prepare(request);
  return finish(*easy, curl_easy_perform(easy->handle.get()));
}

struct HttpMulti::State {
  CURLM* multi = nullptr;
  std::vector<std::unique_ptr<HttpSession::Easy>> running;
};

HttpMulti::HttpMulti(HttpSession& session) : session_(session), state_(std::make_unique<State>()) {
  state_->multi = curl_multi_init();
  if (state_->multi == nullptr) throw Failure(FailureKind::Network, "cannot start HTTP transfers");
}

HttpMulti::~HttpMulti() {
  for (auto& easy : state_->running) curl_multi_remove_handle(state_->multi, easy->handle.get());
  state_->running.clear();
  curl_multi_cleanup(state_->multi);
}

void HttpMulti::start(const HttpRequest& request, std::size_t tag) {
  std::unique_ptr<HttpSession::Easy> easy = session_.prepare(request);
  easy->tag = tag;
  if (curl_multi_add_handle(state_->multi, easy->handle.get()) != CURLM_OK) {
    throw Failure(FailureKind::Network, "cannot start an HTTP transfer");
  }
  state_->running.push_back(std::move(easy));
}

std::size_t HttpMulti::in_flight() const noexcept { return state_->running.size(); }

std::pair<std::size_t, HttpResponse> HttpMulti::next() {
  CURLM* multi = state_->multi;
  for (;;) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = std::find_if(state_->running.begin(), state_->running.end(),
                             [&](const auto& e) { return e->handle.get() == msg->easy_handle; });
      if (it == state_->running.end()) continue;
      const CURLcode code = msg->data.result;  // msg is invalid after the removal
      std::unique_ptr<HttpSession::Easy> easy = std::move(*it);
      state_->running.erase(it);
      curl_multi_remove_handle(multi, easy->handle.get());
      return {easy->tag, HttpSession::finish(*easy, code)};
    }
    if (state_->running.empty()) throw Failure(FailureKind::Network, "no HTTP transfer is running");
    int still_running = 0;
    CURLMcode mc = curl_multi_perform(multi, &still_running);
    if (mc == CURLM_OK && still_running == static_cast<int>(state_->running.size())) {
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    if (mc != CURLM_OK) throw Failure(FailureKind::Network, curl_multi_strerror(mc));
  }
}

std::vector<std::string> HttpSession::cookies() {
  std::vector<std::string> out;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return out;
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_);
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &list) == CURLE_OK) {
    for (curl_slist* item = list; item; item = item->next) out.emplace_back(item->data);
    curl_slist_free_all(list);
  }
  return out;
}

void HttpSession::add_cookie(const std::string& netscape_line) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return;
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_);
  curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, netscape_line.c_str());
}

void HttpSession::clear_cookies() {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return;
  curl_easy_setopt(easy.get(), CURLOPT_SHARE, share_);
  curl_easy_setopt(easy.get(), CURLOPT_COOKIELIST, "ALL");
}

std::string url_escape(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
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

}  // namespace mds::yahoo
