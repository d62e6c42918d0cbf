// The HTTP client that every request to Yahoo goes through (libcurl).
//
// One HttpClient serves the whole process and is safe for concurrent use.
// Its transfers all run on one network engine (net/engine.h): one thread
// that owns one libcurl multi handle, and with it the connections (several
// transfers multiplexed over one HTTP/2 connection where the server offers
// it), the DNS cache and the TLS sessions. Callers submit requests to it and
// wait for their answers. The cookie jar is shared by every transfer and can
// be read and written from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/failure.h"
#include "net/types.h"

namespace mds::net {

class Engine;
class Inbox;

class HttpClient {
 public:
  // Starts the engine thread.
  explicit HttpClient(HttpConfig config);
  // Stops the engine: transfers still waiting or running fail with
  // FailureKind::Network, and the thread is joined.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Performs one transfer without following redirects and waits for it.
  // Throws Failure(FailureKind::Network) with its NetworkCause and a text
  // that says what happened and where ("could not resolve the host name
  // (https://query2.finance.yahoo.com:443)": scheme, host and port only)
  // when no HTTP answer arrived, and
  // Failure(FailureKind::BadReply) for a reply above request.max_body, before
  // or after decoding its gzip, or one that does not decode. An
  // idempotent GET broken by the transport before it was answered (a
  // connection reset before any byte, an HTTP/2 stream reset or GOAWAY) or
  // answered 502, 503 or 504 is sent once more after a short pause; the
  // second outcome is the one returned.
  HttpResponse perform(const HttpRequest& request);

  // The User-Agent every request is sent with from now on, and the current
  // one. A User-Agent set here is the identity chosen (the one a saved
  // session was obtained with): the fallback is not tried after it.
  void set_user_agent(const std::string& user_agent);
  std::string user_agent() const;
  // The HTTP version of the last answer ("1.1", "2", ...; empty before any).
  std::string http_version() const;
  // Whether PORTFOLIO_YF_LOG's exchange log is written, and how many of its
  // lines were never written: dropped while its queue was full (an output
  // that does not take them) or failed by the output.
  bool log_enabled() const noexcept;
  std::uint64_t log_lines_dropped() const noexcept;

  // Cookies of the shared jar in Netscape format, and loading them back.
  std::vector<std::string> cookies();
  void add_cookie(const std::string& netscape_line);
  void clear_cookies();

 private:
  friend class HttpMulti;
  std::unique_ptr<Engine> engine_;
};

// A batch of transfers that run side by side on the client's engine, whose
// answers one caller collects as they finish. Used by one thread at a time;
// transfers still running when it is destroyed are abandoned.
// Batches of different threads never see each other's answers.
class HttpMulti {
 public:
  explicit HttpMulti(HttpClient& client);
  ~HttpMulti();
  HttpMulti(const HttpMulti&) = delete;
  HttpMulti& operator=(const HttpMulti&) = delete;

  // Submits `request`; `tag` names it in the result of next().
  void start(const HttpRequest& request, std::size_t tag);
  // Waits until one of this batch's transfers finishes and returns its tag
  // and answer. Throws as HttpClient::perform does for that transfer (the
  // others keep running), and Failure(FailureKind::Network) when none is
  // left to wait for.
  std::pair<std::size_t, HttpResponse> next();
  // As next(), but the failure of a transfer is returned with its tag
  // instead of thrown, so that the caller knows which one failed.
  std::pair<std::size_t, std::variant<HttpResponse, Failure>> next_outcome();

 private:
  Engine& engine_;
  std::shared_ptr<Inbox> inbox_;
  std::size_t unanswered_ = 0;  // started and not yet handed out by next()
};

// The HTTP library and what it uses underneath, e.g.
// "libcurl 7.88.1 (OpenSSL/3.0.15, nghttp2/1.52.0)".
std::string http_library_versions();

// Percent-encodes `text` for one URL path segment or query value: everything
// but letters, digits and "-._~" is escaped, so the text cannot change the
// path or the query. `keep` lists further characters left as they are.
std::string url_escape(std::string_view text, std::string_view keep = "");

// Whether libcurl reads `url` as an address a transfer can be sent to, as it
// reads the address of a transfer: a scheme, a host, a port of at most
// 65535, and no blank or control character.
bool is_well_formed_url(std::string_view url);

// Whether a failure is that of a host name without an address (a DNS
// failure, or a DNS filter that blocks the host), by its network cause.
bool is_name_lookup_failure(const Failure& failure);

}  // namespace mds::net
