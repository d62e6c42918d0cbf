// The HTTP client that every request to Yahoo goes through (libcurl).
//
// One HttpClient serves the whole process and is safe for concurrent use.
// Its transfers all run on one network engine (yahoo/engine.h): one thread
// that owns one libcurl multi handle, and with it the connections (several
// transfers multiplexed over one HTTP/2 connection where the server offers
// it), the DNS cache and the TLS sessions. Callers submit requests to it and
// wait for their answers. The cookie jar is shared by every transfer and can
// be read and written from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "marketdata/clock.h"

namespace mds::yahoo {

class Engine;
class Inbox;

struct HttpRequest;
struct HttpResponse;

// Where every request waits for permission to be sent. The engine asks
// before it hands a request (or its retry) to libcurl; only the engine
// thread calls it, so an implementation needs no locking of its own.
class SendGate {
 public:
  virtual ~SendGate() = default;
  // Nothing (or a wait of zero or less): send now. Otherwise the engine asks
  // again after that wait, and meanwhile sends other requests. A Failure
  // thrown here refuses the request: its caller gets that failure.
  virtual std::optional<marketdata::Seconds> hold(const HttpRequest& request) = 0;
  // What the gate says about a refused answer (429, 403): the text its
  // caller's failure carries (empty for none), and whether sending is now
  // stopped altogether, so that trying again at once is pointless.
  struct Note {
    std::string text;
    bool stopped = false;
  };
  // Told once for every request hold() let through, when it ends: its answer,
  // or null when it brought none (a transport failure, or `abandoned` by its
  // caller).
  virtual Note done(const HttpRequest& request, const HttpResponse* answer, bool abandoned) {
    (void)request, (void)answer, (void)abandoned;
    return {};
  }
};

struct HttpConfig {
  std::string user_agent;
  // When the first answer the process gets is a 429, that request is sent
  // once more with this User-Agent, which is kept if it is answered; empty:
  // no second try.
  std::string fallback_user_agent;
  std::chrono::seconds connect_timeout{10};
  // A transfer slower than one byte per second for this long fails.
  std::chrono::seconds stall_timeout{30};
  // A PEM file of trusted roots replacing the system's; empty: the system's.
  std::string ca_bundle;
  // libcurl connect-to entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"): the
  // connection for HOST:PORT goes to the other address, while TLS still
  // checks HOST's name.
  std::vector<std::string> connect_to;
  // Consulted before every send; none: every request is sent at once.
  std::shared_ptr<SendGate> gate;
  // Where each exchange is logged: "stderr", a file path, or empty for none.
  std::string log;
};

// Replies larger than this are refused unless the request says otherwise.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{32} << 20;

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string post_body;             // sent as a POST when not empty
  bool post = false;
  // A reply whose Content-Length or decoded body exceeds this fails with
  // FailureKind::BadReply; no more than this is ever held for it.
  std::size_t max_body = kDefaultMaxBody;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string location;  // the Location header of a redirect
  // The Retry-After header in seconds (both of its forms), when present.
  std::optional<double> retry_after;
  std::string http_version;  // the protocol of the answer: "1.0", "1.1", "2" or "3"
  // What the send gate says about a refusal (see SendGate::done()).
  std::string refusal_note;
  bool sending_stopped = false;  // the gate's breaker opened: nothing is sent for a while
};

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

// The environment variable whose proxy libcurl takes for `url` and its value
// (libcurl reads only the lower-case http_proxy, and both cases of the
// others); nothing when no proxy is set for it.
std::optional<std::pair<std::string, std::string>> proxy_variable(std::string_view url);

// The proxy libcurl takes for `url` from the environment: that of
// proxy_variable(), unless no_proxy (else NO_PROXY) exempts the host: "*",
// the host itself or a domain it is in (a leading or trailing '.' aside),
// an IP address, or a network of them ("10.0.0.0/8"); entries separated by
// commas or blanks.
std::optional<std::string> proxy_for(std::string_view url);

// Whether a failure is that of a host name without an address (a DNS
// failure, or a DNS filter that blocks the host), by its network cause.
bool is_name_lookup_failure(const Failure& failure);

}  // namespace mds::yahoo
