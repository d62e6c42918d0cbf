// The one failure type of the service: a kind and a message text.
// Handlers and the market-data client throw it; the request loop catches it
// and answers with the message text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace mds {

enum class FailureKind {
  RateLimit,     // the data service throttles: retry later
  BreakerOpen,   // the client's own breaker refused: nothing was sent; retry
                 // after the time its message gives, not sooner
  NotFound,      // the data service does not know the symbol or has no data
  Unauthorized,  // the data service refused the session (cookie or crumb)
  HttpError,     // any other refusal by the data service
  Network,       // no answer arrived: connection, TLS, timeout
  BadReply,      // an answer that cannot be read
  BadParam,      // a request param that cannot be used
  MissingKey,    // a required request param is absent
  Unsupported,   // the client refuses an option it does not offer
  Setup,         // the client cannot be set up
};

// Why no answer arrived, for a Network failure of the HTTP client (from
// libcurl's result code); kNone for every other failure.
enum class NetworkCause {
  kNone,
  kNameLookup,  // the host name has no address
  kProxy,       // the proxy: its name, its scheme, connecting to it, its handshake or refusal
  kConnect,     // no connection, or it closed before an answer
  kTls,         // the TLS handshake or the server's certificate
  kTimeout,     // connecting took too long, or the answer stalled
  kCutShort,    // the answer broke off after it had begun
  kOther,
};

// The kind's name ("RateLimit", "NotFound", ..., "KeyError" for MissingKey,
// "RateLimit" for BreakerOpen too): what callers that recognise throttling by
// name read.
std::string_view kind_name(FailureKind kind) noexcept;

// Whether a failure of this kind means throttling, by Yahoo or by the
// client's breaker.
constexpr bool is_throttling(FailureKind kind) noexcept {
  return kind == FailureKind::RateLimit || kind == FailureKind::BreakerOpen;
}

class Failure : public std::runtime_error {
 public:
  Failure(FailureKind kind, const std::string& message, NetworkCause cause = NetworkCause::kNone)
      : std::runtime_error(message), kind_(kind), cause_(cause), message_(message) {}
  FailureKind kind() const noexcept { return kind_; }
  NetworkCause network_cause() const noexcept { return cause_; }
  // The whole message; what() stops at a NUL character that a message may hold.
  const std::string& message() const noexcept { return message_; }

 private:
  FailureKind kind_;
  NetworkCause cause_;
  std::string message_;
};

// `failure` with its text preceded by "<subject>: " (kind and network cause
// kept), so that a failure of one symbol among several names it; as it is
// when its text already names `subject`.
inline Failure about(std::string_view subject, const Failure& failure) {
  if (failure.message().find(subject) != std::string::npos) return failure;
  return Failure(failure.kind(), std::string(subject) + ": " + failure.message(),
                 failure.network_cause());
}

// The message text of any failure: a Failure's whole message, else what().
inline std::string message_of(const std::exception& e) {
  const auto* f = dynamic_cast<const Failure*>(&e);
  return f ? f->message() : e.what();
}

}  // namespace mds
