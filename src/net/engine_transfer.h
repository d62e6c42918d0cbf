// One transfer of the network engine: a libcurl easy handle set up for one
// request, the body it collects within the request's size limit (decoded
// from gzip at the end, and held to the limit again), and what its end
// means: an answer, a failure, or a case for one more attempt.
// Used on the engine thread only.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/types.h"

namespace mds::net {

// What is known of a transfer that ended with a failing result code.
struct TransferEnd {
  CURLcode code = CURLE_OK;
  bool answer_started = false;  // headers or body of the answer had arrived
  bool through_proxy = false;   // the environment gave it a proxy (proxy_for())
  long proxy_status = 0;        // the proxy's answer to CONNECT; 0: none
  long header_bytes = 0;        // bytes of the answer's headers received whole
};

// Whether a transfer that ended as `end` says was refused by libcurl for the
// size of the answer's headers: a line of over 100 KB (CURLE_OUT_OF_MEMORY
// once the answer had begun), or more than 300 KB in all (CURLE_RECV_ERROR
// after more than 200 KB of whole header lines, which no broken connection
// of a real answer shows).
bool headers_too_large(const TransferEnd& end);

// Why such a transfer brought no answer: its result code read with the facts
// above (a connection that failed through a proxy is the proxy's; a
// connection that broke is cut short once the answer had begun). Never
// kNone.
NetworkCause network_cause(const TransferEnd& end);

// What every transfer of an engine shares.
struct TransferSetup {
  const HttpConfig& config;
  const std::string& user_agent;  // the identity in use (libcurl copies it)
  CURLSH* share;           // the cookie jar and TLS sessions
  curl_slist* connect_to;  // config.connect_to as libcurl wants it; may be null
};

class Transfer {
 public:
  // Throws Failure(FailureKind::Network) when libcurl cannot start it.
  Transfer(const HttpRequest& request, const TransferSetup& setup);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* handle() const noexcept { return handle_.get(); }
  // Whether the transfer has its connection (new or reused) and is about to
  // send the request.
  bool connected() const noexcept { return connected_; }

  // Whether a transfer that ended with `code` deserves one more attempt: only
  // a GET, and only when the transport broke it (a connection reset before
  // any byte arrived; an HTTP/2 stream reset, or the HTTP/2 connection lost
  // under it, as after a GOAWAY) or the server's gateway answered 502, 503
  // or 504.
  bool worth_retrying(CURLcode code) const;
  // The answer, or the failure: FailureKind::BadReply for a reply above the
  // size limit or with headers too large to read, FailureKind::Network with its NetworkCause for anything else
  // that ended it, in words of its own (never libcurl's error text, which
  // can quote a proxy's password) with the scheme, host and port it was
  // going to (or of the proxy, for a failure of the proxy).
  Finished result(CURLcode code);

 private:
  struct EasyDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
  };
  struct SlistDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
  };

  // Why the engine itself ended the transfer, if it did.
  enum class Cutoff { kNone, kStalled, kTooSlow, kTooLong, kNoMemory };

  static int on_connected(void* self, char*, char*, int, int);
  static int on_progress(void* self, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  // Ends the transfer (by a non-zero return) when nothing has arrived for
  // the stall time, too little over it, or it has run out of its time.
  int check_progress(curl_off_t downloaded);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
  std::size_t take_body(const char* data, std::size_t n);
  // Decodes a gzip body in place; the failure when it cannot be decoded
  // within the size limit, or its encoding is not one that was asked for.
  std::optional<Failure> decode_body(const std::string& address);
  bool nothing_received() const;
  long status() const;
  Failure network_failure(CURLcode code) const;
  // What happened, in plain words, to a transfer that ended as `end` says.
  std::string what_happened(const TransferEnd& end, NetworkCause cause,
                            const std::optional<std::string>& proxy) const;

  std::unique_ptr<CURL, EasyDeleter> handle_;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;
  std::string url_;
  bool get_ = true;
  std::size_t max_body_;
  std::chrono::seconds stall_timeout_;
  std::chrono::seconds transfer_timeout_;
  // On the steady clock, in seconds: when the transfer began, when its last
  // byte (of headers or body) arrived, and where the current window of the
  // rate check began, with the bytes received by then.
  double started_ = 0;
  double last_byte_ = 0;
  double window_start_ = 0;
  std::size_t window_bytes_ = 0;
  std::size_t received_ = 0;  // header and body bytes
  curl_off_t downloaded_ = 0;
  Cutoff cutoff_ = Cutoff::kNone;
  std::string body_;
  bool too_large_ = false;
  bool connected_ = false;
  // libcurl's own text: never shown, since it can quote a proxy's password.
  char error_[CURL_ERROR_SIZE] = "";
};

}  // namespace mds::net
