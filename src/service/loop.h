// The request loop: reads request lines, answers each with one response line.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "json/writer.h"
#include "marketdata/market_data.h"

namespace mds::service {

// Creates the market-data client; throws Failure when it cannot.
using ClientSetup = std::function<std::unique_ptr<marketdata::MarketData>()>;

// Answers request lines one at a time; holds the client once it is set up.
class Responder {
 public:
  explicit Responder(ClientSetup setup) : setup_(std::move(setup)) {}

  // The response line (without its line feed) for one request line, or
  // nothing for a line that is blank or not valid JSON. `line` must be
  // followed in memory by json::kPadding readable bytes. With a `sink`, a
  // long result is handed to it in pieces as it is written, and the text
  // returned is the rest of the line.
  std::optional<std::string> respond_padded(std::string_view line,
                                            const json::Sink* sink = nullptr);
  // Same for a line without padding.
  std::optional<std::string> respond(std::string_view line);

 private:
  std::string answer(const json::Value& request, const json::Sink* sink);

  ClientSetup setup_;
  std::unique_ptr<marketdata::MarketData> client_;
};

// The response object's line: {"id", "ok": true, "result"}, or, when the
// result cannot be serialized, the "unserializable result: ..." error. With a
// `sink`, the line is handed to it in pieces of about 64 KiB as it is written
// and the rest is returned; it is checked before the first piece, so a
// result that cannot be serialized never leaves part of a line.
std::string success_line(const json::Value& id, const json::Value& result,
                         const json::Sink* sink = nullptr);

// Runs the loop on file descriptors until end of input or until the output
// can no longer be written. A line longer than kMaxLine is skipped and
// answered {"id": null, "ok": false, "error": "request line longer than 16 MB"}.
// Returns the process exit status: 0 at the end of the input and when the
// host went away (a write fails with EPIPE or ECONNRESET); 1, with one line
// on standard error naming the cause, when reading the input or writing the
// output fails otherwise (a directory as input, a full disk as output).
int run(int in_fd, int out_fd, ClientSetup setup);

}  // namespace mds::service
