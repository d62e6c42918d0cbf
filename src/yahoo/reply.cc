#include "yahoo/reply.h"

#include <simdjson.h>

#include "base/text.h"
#include "json/parser.h"

namespace mds::yahoo {
namespace {

Failure throttled(std::string_view how) {
  return Failure(FailureKind::RateLimit, throttling_text(how));
}

bool is_json_type(std::string_view content_type) {
  return content_type.empty() || content_type.find("json") != std::string_view::npos;
}

// Whether Yahoo's own words about a failure (its error description, or the
// start of a body without one) say that it throttles. Only Yahoo's text is
// read: the client's own wording holds symbols and addresses ("4290.T").
bool says_throttled(std::string_view yahoo_text) {
  const std::string lower = ascii_lower(yahoo_text);
  return lower.find("too many requests") != std::string::npos ||
         lower.find("rate limit") != std::string::npos;
}

// The kind of a refusal: what the caller can do about it differs.
FailureKind refusal_kind(long status, std::string_view description) {
  const std::string lower = ascii_lower(description);
  // Suffixes such as ". For Developers - <url>" have been seen, so the
  // description is searched, in any case.
  if (status == 401 || lower.find("invalid crumb") != std::string::npos ||
      lower.find("invalid cookie") != std::string::npos) {
    return FailureKind::Unauthorized;
  }
  if (status == 404 || (status == 400 && description.starts_with("Data doesn't exist"))) {
    return FailureKind::NotFound;
  }
  return FailureKind::HttpError;
}

}  // namespace

std::optional<Failure> reply_failure(const net::HttpResponse& response, std::string_view what,
                                     Expect expect) {
  const long status = response.status;
  if (status == 429) {
    if (!response.refusal_note.empty()) {
      // When this answer opened the breaker, a retry would be refused unsent.
      return Failure(response.sending_stopped ? FailureKind::BreakerOpen : FailureKind::RateLimit,
                     response.refusal_note);
    }
    return throttled("HTTP 429");
  }
  if (status == 403 && !response.refusal_note.empty()) {
    return Failure(FailureKind::HttpError, response.refusal_note);
  }
  if (expect == Expect::kPage) return std::nullopt;
  if (status < 200 || status >= 300) {
    const std::string description = yahoo_error_description(response.body);
    const std::string excerpt = description.empty() ? body_excerpt(response.body) : "";
    FailureKind kind = refusal_kind(status, description);
    if (kind == FailureKind::HttpError && says_throttled(description.empty() ? excerpt : description)) {
      kind = FailureKind::RateLimit;
    }
    if (!description.empty()) return Failure(kind, quoted_description(description));
    std::string message =
        "HTTP " + std::to_string(status) + " from Yahoo Finance for " + std::string(what);
    if (!excerpt.empty()) message += ": " + excerpt;
    return Failure(kind, message);
  }
  if (expect == Expect::kText) {
    // Throttling also arrives as a 200 whose body is the 429 text.
    if (ascii_lower(response.body).find("too many requests") != std::string::npos) {
      return throttled(what);
    }
    return std::nullopt;
  }
  if (!is_json_type(response.content_type)) {
    return Failure(FailureKind::BadReply, "unexpected " + response.content_type +
                                              " reply from Yahoo Finance for " + std::string(what) +
                                              ": " + body_excerpt(response.body, 80));
  }
  return std::nullopt;
}

void check_reply(const net::HttpResponse& response, std::string_view what, Expect expect) {
  if (std::optional<Failure> failure = reply_failure(response, what, expect)) throw *failure;
}

std::string throttling_text(std::string_view how) {
  return "Too Many Requests: Yahoo Finance is throttling requests (" + std::string(how) + ")";
}

std::string yahoo_error_description(std::string_view body) {
  thread_local simdjson::dom::parser parser;
  const std::optional<std::string> fixed = json::lone_surrogates_replaced(body);
  if (fixed) body = *fixed;
  simdjson::dom::element root;
  if (parser.parse(body.data(), body.size()).get(root)) return {};
  simdjson::dom::object top;
  if (root.get_object().get(top)) return {};
  for (auto field : top) {
    std::string_view description;
    if (!field.value["error"]["description"].get_string().get(description)) {
      return std::string(description);
    }
  }
  return {};
}

std::string quoted_description(std::string_view description) {
  if (description.size() <= kLongestDescription) return std::string(description);
  std::size_t end = kLongestDescription;
  while (end > 0 && (static_cast<unsigned char>(description[end]) & 0xC0) == 0x80) --end;
  return std::string(description.substr(0, end)) + "...";
}

std::string body_excerpt(std::string_view body, std::size_t length) {
  std::string out;
  for (char c : body.substr(0, length)) out += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace mds::yahoo
