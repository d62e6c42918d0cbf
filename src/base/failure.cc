/*
 * Turns a failure kind into fixed text with a switch that has no default, so a compiler can warn
 * about an enumerator left without a case.
 */
#include "base/failure.h"

namespace mds {

std::string_view kind_name(FailureKind kind) noexcept {
  switch (kind) {
    case FailureKind::RateLimit: return "RateLimit";
    case FailureKind::BreakerOpen: return "RateLimit";
    case FailureKind::NotFound: return "NotFound";
    case FailureKind::Unauthorized: return "Unauthorized";
    case FailureKind::HttpError: return "HttpError";
    case FailureKind::Network: return "Network";
    case FailureKind::BadReply: return "BadReply";
    case FailureKind::BadParam: return "BadParam";
    case FailureKind::MissingKey: return "KeyError";
    case FailureKind::Unsupported: return "Unsupported";
    case FailureKind::Setup: return "Setup";
  }
  // Reached only by a value that is none of the enumerators.
  return "Failure";
}

}  // namespace mds
