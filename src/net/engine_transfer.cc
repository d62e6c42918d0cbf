#include "net/engine_transfer.h"

#include <algorithm>
#include <new>

#include "base/failure.h"
#include "base/text.h"
#include "net/address.h"
#include "net/gzip.h"

namespace mds::net {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "32 MB", "64 KB" or "1000 bytes".
std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  if (bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KB";
  return std::to_string(bytes) + " bytes";
}

// The proxy schemes libcurl speaks; a proxy without a scheme is http.
bool proxy_scheme_supported(std::string_view shown_proxy) {
  const std::size_t sep = shown_proxy.find("://");
  if (sep == std::string_view::npos) return true;
  const std::string scheme = ascii_lower(shown_proxy.substr(0, sep));
  for (const char* known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known) return true;
  }
  return false;
}

// The protocol of an answer as libcurl reports it: "1.0", "1.1", "2" or "3";
// empty when unknown. (Built as a new string and moved in: assigning the
// literals in place makes GCC 12 warn falsely of overlapping copies.)
std::string http_version_name(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0: return "1.0";
    case CURL_HTTP_VERSION_1_1: return "1.1";
    case CURL_HTTP_VERSION_2_0: return "2";
    case CURL_HTTP_VERSION_3: return "3";
    default: return {};
  }
}

}  // namespace

NetworkCause network_cause(const TransferEnd& end) {
  // A proxy that answered CONNECT with a refusal, whatever libcurl made of it.
  if (end.through_proxy && end.proxy_status >= 300) return NetworkCause::kProxy;
  switch (end.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return NetworkCause::kNameLookup;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return NetworkCause::kProxy;
    case CURLE_COULDNT_CONNECT:
      // Through a proxy every connection goes to the proxy; a proxy scheme
      // libcurl does not speak ends here too, before any connection.
      return end.through_proxy ? NetworkCause::kProxy : NetworkCause::kConnect;
    case CURLE_QUIC_CONNECT_ERROR:
    case CURLE_GOT_NOTHING:
      return NetworkCause::kConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return end.answer_started ? NetworkCause::kCutShort : NetworkCause::kConnect;
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return NetworkCause::kCutShort;
    case CURLE_OPERATION_TIMEDOUT:
      return NetworkCause::kTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return NetworkCause::kTls;
    default:
      return NetworkCause::kOther;
  }
}

bool headers_too_large(const TransferEnd& end) {
  // libcurl's limits: 100 KB for one header line, 300 KB for all of them.
  constexpr long kLineLimit = 100 << 10;
  constexpr long kTotalLimit = 300 << 10;
  if (end.code == CURLE_OUT_OF_MEMORY) return end.answer_started;
  return end.code == CURLE_RECV_ERROR && end.header_bytes > kTotalLimit - kLineLimit;
}

Transfer::Transfer(const HttpRequest& request, const TransferSetup& setup)
    : handle_(curl_easy_init()),
      url_(request.url),
      get_(!request.post),
      max_body_(request.max_body),
      stall_timeout_(setup.config.stall_timeout),
      transfer_timeout_(setup.config.transfer_timeout),
      started_(steady_seconds()),
      last_byte_(started_),
      window_start_(started_) {
  if (!handle_) throw Failure(FailureKind::Network, "cannot start an HTTP transfer");
  for (const auto& h : request.headers) {
    curl_slist* grown = curl_slist_append(headers_.get(), h.c_str());
    if (grown == nullptr) throw Failure(FailureKind::Network, "out of memory for HTTP headers");
    headers_.release();
    headers_.reset(grown);
  }
  const HttpConfig& config = setup.config;
  CURL* c = handle_.get();
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_SHARE, setup.share);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(c, CURLOPT_USERAGENT, setup.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers_.get());
  // Only gzip is asked for, and its body is decoded here in one piece
  // (net/gzip.h), which is several times faster than libcurl's streaming
  // inflate, and checked against the size limit once decoded.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Transfers started together wait for the first connection to learn
  // whether it multiplexes, so that they share it. Only TLS connections can
  // (HTTP/2 is negotiated in the handshake); over plain HTTP the wait would
  // only hold the others back until the first answer.
  curl_easy_setopt(c, CURLOPT_PIPEWAIT, url_.rfind("https://", 0) == 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");  // turn on the (shared) cookie engine
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(config.connect_timeout.count()));
  // Stalls, drips and the time limit are the engine's own checks: libcurl's
  // low-speed window would report a stall after body bytes seconds late,
  // and lets a drip of a few bytes a second go on for days.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  if (!config.ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_bundle.c_str());
  if (setup.connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, setup.connect_to);
  // A Content-Length above the limit fails the transfer before its body.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_));
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  if (request.post) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.post_body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, request.post_body.c_str());
  }
}

int Transfer::on_connected(void* self, char*, char*, int, int) {
  static_cast<Transfer*>(self)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  try {
    return transfer->take_body(data, size * count);
  } catch (...) {  // on the engine thread: this transfer fails, not the process
    transfer->cutoff_ = Cutoff::kNoMemory;
    return 0;
  }
}

std::size_t Transfer::on_header(char*, std::size_t size, std::size_t count, void* self) {
  auto* transfer = static_cast<Transfer*>(self);
  transfer->received_ += size * count;
  transfer->last_byte_ = steady_seconds();
  return size * count;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(self)->check_progress(downloaded);
}

int Transfer::check_progress(curl_off_t downloaded) {
  const double now = steady_seconds();
  if (downloaded > downloaded_) {
    received_ += static_cast<std::size_t>(downloaded - downloaded_);
    downloaded_ = downloaded;
    last_byte_ = now;
  }
  const double stall = static_cast<double>(stall_timeout_.count());
  // Connecting has a time-out of its own; the checks begin with the request.
  if (!connected_) {
    last_byte_ = window_start_ = now;
    return 0;
  }
  const double silent = now - last_byte_;
  if (now - started_ >= static_cast<double>(transfer_timeout_.count())) {
    cutoff_ = Cutoff::kTooLong;
  } else if (silent >= stall) {
    cutoff_ = Cutoff::kStalled;
  } else if (now - window_start_ >= stall) {
    // Each stall time of the transfer must bring what any real answer brings
    // in it; a few bytes a second is a drip that would never end.
    if (static_cast<double>(received_ - window_bytes_) < kSlowestAnswerRate * (now - window_start_)) {
      // Silent for half of it or more, the answer may have stopped: that is
      // a stall, which this check reports by the stall time; a drip shows
      // itself with its next byte, the window being checked again.
      if (silent >= stall / 2) return 0;
      cutoff_ = Cutoff::kTooSlow;
    }
    window_start_ = now;
    window_bytes_ = received_;
  }
  return cutoff_ == Cutoff::kNone ? 0 : 1;
}

std::size_t Transfer::take_body(const char* data, std::size_t n) {
  if (n > max_body_ - body_.size()) {
    too_large_ = true;
    return 0;  // aborts the transfer
  }
  if (body_.capacity() - body_.size() < n) {
    // The announced length (of the encoded body) is all the room it needs
    // (it is within the limit, or the transfer has failed already). Without
    // one, room for the whole limit is taken at once: memory that is never
    // written to costs nothing, and the body is never copied into a larger
    // buffer, which would hold the old copy and the new one at once.
    curl_off_t announced = -1;
    curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    std::size_t want = max_body_;
    if (announced > 0) want = std::max(body_.size() + n, static_cast<std::size_t>(announced));
    body_.reserve(std::min(want, max_body_));
  }
  body_.append(data, n);
  return n;
}

bool Transfer::nothing_received() const {
  long header_bytes = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_HEADER_SIZE, &header_bytes);
  return header_bytes == 0 && body_.empty();
}

long Transfer::status() const {
  long status = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool Transfer::worth_retrying(CURLcode code) const {
  if (!get_ || too_large_) return false;
  switch (code) {
    case CURLE_OK: {
      const long s = status();
      return s == 502 || s == 503 || s == 504;
    }
    case CURLE_HTTP2:         // the connection's framing broke, or GOAWAY cut it
    case CURLE_HTTP2_STREAM:  // the server reset this stream
      return true;
    case CURLE_PARTIAL_FILE: {
      // Before any answer, or over HTTP/2: the connection ended under the
      // open stream (a GOAWAY and then the cut, or a lost connection). An
      // HTTP/1 body cut short is the server's answer.
      long version = 0;
      curl_easy_getinfo(handle_.get(), CURLINFO_HTTP_VERSION, &version);
      return version == CURL_HTTP_VERSION_2_0 || nothing_received();
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return nothing_received();
    default:
      return false;
  }
}

Finished Transfer::result(CURLcode code) {
  Finished out;
  const std::string address = shown_address(url_);
  if (too_large_ || code == CURLE_FILESIZE_EXCEEDED) {
    out.failure.emplace(FailureKind::BadReply,
                        "reply from " + address + " is larger than " + size_text(max_body_));
    return out;
  }
  if (cutoff_ == Cutoff::kNoMemory) {
    out.failure.emplace(FailureKind::BadReply, "not enough memory for the reply from " + address);
    return out;
  }
  if (code != CURLE_OK) {
    out.failure = network_failure(code);
    return out;
  }
  CURL* c = handle_.get();
  out.response.status = status();
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
    out.response.content_type = type;
  }
  char* location = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    out.response.location = location;
  }
  curl_off_t retry_after = 0;
  if (curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK && retry_after > 0) {
    out.response.retry_after = static_cast<double>(retry_after);
  }
  long version = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  out.response.http_version = http_version_name(version);
  if (std::optional<Failure> failure = decode_body(address)) {
    out.failure = std::move(failure);
    return out;
  }
  out.response.body = std::move(body_);
  return out;
}

Failure Transfer::network_failure(CURLcode code) const {
  const std::optional<std::string> proxy = proxy_for(url_);
  TransferEnd end{
      .code = code, .answer_started = !nothing_received(), .through_proxy = proxy.has_value()};
  curl_easy_getinfo(handle_.get(), CURLINFO_HTTP_CONNECTCODE, &end.proxy_status);
  curl_easy_getinfo(handle_.get(), CURLINFO_HEADER_SIZE, &end.header_bytes);
  if (cutoff_ == Cutoff::kNone && headers_too_large(end)) {
    return Failure(FailureKind::BadReply,
                   "reply from " + shown_address(url_) + " has headers too large to read");
  }
  const NetworkCause cause = cutoff_ != Cutoff::kNone ? NetworkCause::kTimeout : network_cause(end);
  const std::string where =
      cause == NetworkCause::kProxy && proxy ? shown_origin(*proxy, false) : shown_origin(url_);
  return Failure(FailureKind::Network, what_happened(end, cause, proxy) + " (" + where + ")",
                 cause);
}

std::string Transfer::what_happened(const TransferEnd& end, NetworkCause cause,
                                    const std::optional<std::string>& proxy) const {
  switch (cause) {
    case NetworkCause::kNameLookup:
      return "could not resolve the host name";
    case NetworkCause::kProxy:
      if (end.proxy_status >= 300) {
        return "the proxy refused the connection with HTTP " + std::to_string(end.proxy_status);
      }
      if (end.code == CURLE_COULDNT_RESOLVE_PROXY) return "could not resolve the proxy's host name";
      if (end.code == CURLE_PROXY) return "the proxy handshake failed";
      if (proxy && !proxy_scheme_supported(shown_origin(*proxy, false))) {
        return "the proxy's scheme is not supported";
      }
      return "could not connect to the proxy";
    case NetworkCause::kConnect:
      if (end.code == CURLE_GOT_NOTHING) {
        return "the server closed the connection without an answer";
      }
      if (end.code == CURLE_SEND_ERROR || end.code == CURLE_RECV_ERROR) {
        return "the connection broke before an answer";
      }
      return "could not connect to the server";
    case NetworkCause::kTls:
      if (end.code == CURLE_SSL_CACERT_BADFILE || end.code == CURLE_SSL_CRL_BADFILE) {
        return "the trusted TLS certificates could not be read";
      }
      if (end.code == CURLE_PEER_FAILED_VERIFICATION) {  // not trusted, or not for this host name
        return "the server's TLS certificate could not be verified";
      }
      return "the TLS handshake failed";
    case NetworkCause::kTimeout:
      if (cutoff_ == Cutoff::kTooLong) {
        return "timed out: the answer took longer than " + std::to_string(transfer_timeout_.count()) +
               " s";
      }
      if (cutoff_ == Cutoff::kTooSlow) {
        return "timed out: the answer came at under 1 KB a second for " +
               std::to_string(stall_timeout_.count()) + " s";
      }
      if (!connected_) return "timed out connecting";
      return "timed out: no data for " + std::to_string(stall_timeout_.count()) + " s";
    case NetworkCause::kCutShort:
      return "the answer was cut short: the connection dropped";
    case NetworkCause::kNone:
    case NetworkCause::kOther:
      break;
  }
  switch (end.code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Only http and https are allowed; for those, libcurl ends here when
      // the answer has no status line (what it would read as HTTP/0.9).
      if (url_.rfind("http://", 0) == 0 || url_.rfind("https://", 0) == 0) {
        return "the server's answer is not HTTP";
      }
      return "the address's scheme is not supported";
    case CURLE_URL_MALFORMAT:
      // libcurl takes no address of more than 8,000,000 bytes (and none at all then).
      if (url_.size() > 8'000'000) return "the address is too long";
      return "the address is not well-formed";
    case CURLE_WEIRD_SERVER_REPLY:
      return "the server's answer is not HTTP";
    case CURLE_OUT_OF_MEMORY:
      return "out of memory for the transfer";
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_SETOPT_OPTION_SYNTAX:
    case CURLE_FAILED_INIT:
    case CURLE_NOT_BUILT_IN:
      return "the HTTP transfer could not be set up";
    default:
      break;
  }
  return "the HTTP transfer failed (libcurl error " + std::to_string(static_cast<int>(end.code)) +
         ")";
}

std::optional<Failure> Transfer::decode_body(const std::string& address) {
  curl_header* header = nullptr;
  if (body_.empty() || curl_easy_header(handle_.get(), "Content-Encoding", 0, CURLH_HEADER, -1,
                                        &header) != CURLHE_OK) {
    return std::nullopt;
  }
  const std::string encoding = ascii_lower(trim_space(header->value));
  if (encoding.empty() || encoding == "identity") return std::nullopt;
  if (encoding != "gzip" && encoding != "x-gzip") {
    return Failure(FailureKind::BadReply,
                   "reply from " + address + " has an unknown content encoding '" + encoding + "'");
  }
  std::string decoded;
  Gunzip outcome = Gunzip::kCorrupt;
  try {
    outcome = gunzip(body_, max_body_, decoded);
  } catch (const std::bad_alloc&) {  // on the engine thread: the transfer fails, not the process
    return Failure(FailureKind::BadReply, "no memory to decode the reply from " + address);
  }
  switch (outcome) {
    case Gunzip::kOk:
      body_ = std::move(decoded);
      return std::nullopt;
    case Gunzip::kTooLarge:
      return Failure(FailureKind::BadReply,
                     "reply from " + address + " is larger than " + size_text(max_body_));
    case Gunzip::kCorrupt:
      break;
  }
  return Failure(FailureKind::BadReply, "reply from " + address + " is not valid gzip");
}

}  // namespace mds::net
