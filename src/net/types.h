// The plain types of the HTTP client: a request, its answer, the client's
// settings and the send gate every request waits at. Kept apart from the
// client (net/http.h) and its engine (net/engine.h), which both use them.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "marketdata/clock.h"

namespace mds::net {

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
  // A transfer that receives nothing for this long fails, and so does one
  // that has received less than kSlowestAnswerRate bytes a second on average
  // over this long (a drip).
  std::chrono::seconds stall_timeout{30};
  // No transfer takes longer than this, however its bytes come.
  std::chrono::seconds transfer_timeout{300};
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

// The average rate, in bytes a second, that every real answer exceeds.
inline constexpr double kSlowestAnswerRate = 1024;

// Replies larger than this are refused unless the request says otherwise.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{32} << 20;

struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string post_body;             // the body of a POST
  bool post = false;                 // a POST of post_body (which may be empty), else a GET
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

// How one request ended: its answer, or the failure that stopped it.
struct Finished {
  std::size_t tag = 0;
  HttpResponse response;
  std::optional<Failure> failure;
};

}  // namespace mds::net
