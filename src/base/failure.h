// The one failure type of the service: a kind and a message text.
// Handlers and the market-data client throw it; the request loop catches it
// and answers with the message text.
#pragma once

#include <stdexcept>
#include <string>

namespace mds {

// Kind names. Throttling carries kRateLimit so that callers can recognise it.
inline constexpr const char* kRateLimit = "RateLimit";
inline constexpr const char* kNotFound = "NotFound";
inline constexpr const char* kUnauthorized = "Unauthorized";
inline constexpr const char* kHttpError = "HttpError";
inline constexpr const char* kNetwork = "Network";
inline constexpr const char* kBadReply = "BadReply";
inline constexpr const char* kBadParam = "BadParam";
inline constexpr const char* kMissingKey = "KeyError";
inline constexpr const char* kSetup = "Setup";

class Failure : public std::runtime_error {
 public:
  Failure(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)), message_(message) {}
  const std::string& kind() const noexcept { return kind_; }
  // The whole message; what() stops at a NUL character that a message may hold.
  const std::string& message() const noexcept { return message_; }

 private:
  std::string kind_;
  std::string message_;
};

// The message text of any failure: a Failure's whole message, else what().
inline std::string message_of(const std::exception& e) {
  const auto* f = dynamic_cast<const Failure*>(&e);
  return f ? f->message() : e.what();
}

}  // namespace mds
