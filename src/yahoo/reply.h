// What Yahoo's HTTP answers mean: the one place that turns a status, a
// content type and a body into a usable answer or a Failure. The HTTP core
// below knows transport only; everything above asks here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure.h"
#include "net/http.h"

namespace mds::yahoo {

// What a request expects of its answer.
enum class Expect {
  kJson,  // a 2xx JSON document (the API)
  kText,  // a 2xx short text (the crumb); a body reading "Too Many Requests" is throttling
  kPage,  // any answer but throttling (cookie and consent pages: 404 and redirects are normal)
};

// The failure that `response` means for the request that `what` names, or
// nullopt when it is usable:
// - 429, whatever its body, and for kText a body reading "Too Many Requests":
//   RateLimit, the message naming "Too Many Requests";
// - other non-2xx answers (kJson, kText): Yahoo's own error description when
//   the body holds one, else "HTTP <status> from Yahoo Finance for <what>"
//   and the start of the body. Kind: NotFound for 404 and for 400 "Data
//   doesn't exist ..." (a window before the first trade: no data, not an
//   error); Unauthorized for 401 and any description refusing the crumb or
//   the cookie; RateLimit when Yahoo's description (or, without one, the
//   start of the body) says "Too Many Requests" or "rate limit"; HttpError
//   otherwise;
// - a 2xx answer of another content type than JSON (kJson): BadReply.
std::optional<Failure> reply_failure(const net::HttpResponse& response, std::string_view what,
                                     Expect expect = Expect::kJson);

// Throws reply_failure(response, what, expect) when there is one.
void check_reply(const net::HttpResponse& response, std::string_view what,
                 Expect expect = Expect::kJson);

// The text of a throttling failure: "Too Many Requests: Yahoo Finance is
// throttling requests (<how>)", `how` naming what showed it ("HTTP 429").
std::string throttling_text(std::string_view how);

// The "description" of a Yahoo error body {"<root>": {"error": {...}}}, or
// empty when the body holds none. Whole: it is searched for throttling.
std::string yahoo_error_description(std::string_view body);

// The longest description of Yahoo's that a failure quotes.
inline constexpr std::size_t kLongestDescription = 300;
// A description as a failure quotes it: cut to kLongestDescription bytes
// (at a character's start, with "..." after it), so that a hostile or broken
// answer cannot make every entry of a bulk answer megabytes long.
std::string quoted_description(std::string_view description);

// The start of a body on one line, for messages: at most `length` bytes, line
// breaks and tabs as spaces, no trailing spaces.
std::string body_excerpt(std::string_view body, std::size_t length = 100);

}  // namespace mds::yahoo
