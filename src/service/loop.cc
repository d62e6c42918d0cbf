#include "service/loop.h"

#include <malloc.h>

#include <cerrno>
#include <cstdio>

#include "base/failure.h"
#include "base/io.h"
#include "base/text.h"
#include "json/parser.h"
#include "json/writer.h"
#include "service/handlers.h"
#include "service/line_reader.h"

namespace mds::service {
namespace {

// Long response lines are written in pieces of this size as they are made,
// so that they are never held whole.
constexpr std::size_t kOutputChunk = 64 * 1024;

// Thrown by the output sink when a write fails; deliberately not a
// std::exception, so that no request handling catches it.
struct OutputFailed {
  int error;  // the errno value of the write
};

// The exit status once writing the answers failed with `error`: 0 when the
// host went away (it closed its end of the pipe or socket), else 1 with the
// cause on standard error.
int output_failed(int error) {
  if (error == EPIPE || error == ECONNRESET) return 0;
  std::fprintf(stderr, "marketdata-service: cannot write the answers to standard output: %s\n",
               error_text(error).c_str());
  return 1;
}

// The exit status at the end of the requests: 0 at the end of the input,
// else 1 with the read's failure on standard error.
int input_ended(const LineReader& lines) {
  if (lines.error() == 0) return 0;
  std::fprintf(stderr, "marketdata-service: cannot read the requests from standard input: %s\n",
               error_text(lines.error()).c_str());
  return 1;
}

// The error answered to a line longer than kMaxLine, which is skipped unread.
std::string too_long_line_error() {
  return "request line longer than " + std::to_string(kMaxLine >> 20) + " MB";
}

// The response object's line {"id", "ok": false, "error"}; an id without a
// JSON form is answered as null.
std::string failure_line(const json::Value& id, std::string_view error) {
  std::string out = "{\"id\": ";
  try {
    json::write(id, out);
  } catch (const json::SerializeError&) {
    // An id such as 1e999 has no JSON form; answer without it.
    out = "{\"id\": null";
  }
  out += ", \"ok\": false, \"error\": ";
  json::write_string(error, out);
  out += '}';
  return out;
}

}  // namespace

std::string success_line(const json::Value& id, const json::Value& result, const json::Sink* sink) {
  try {
    json::check_writable(id);
    json::check_writable(result);
  } catch (const json::SerializeError& e) {
    return failure_line(id, std::string("unserializable result: ") + e.what());
  }
  std::string out = "{\"id\": ";
  json::write(id, out);
  out += ", \"ok\": true, \"result\": ";
  if (sink != nullptr) {
    json::write_chunked(result, out, kOutputChunk, *sink);
  } else {
    json::write(result, out);
  }
  out += '}';
  return out;
}

std::string Responder::answer(const json::Value& request, const json::Sink* sink) {
  const json::Value* id_ptr = request.find("id");
  const json::Value id = id_ptr ? *id_ptr : json::Value();
  if (!request.is_object()) {
    return failure_line(nullptr, "request must be a JSON object");
  }
  try {
    if (!client_) client_ = setup_();
    client_->begin_request();
    return success_line(id, handle(*client_, request), sink);
  } catch (const std::exception& e) {
    return failure_line(id, message_of(e));
  }
}

std::optional<std::string> Responder::respond_padded(std::string_view line, const json::Sink* sink) {
  line = trim_space(line);
  if (line.empty()) return std::nullopt;
  std::optional<json::Value> request = json::parse_padded(line);
  if (!request) return std::nullopt;
  return answer(*request, sink);
}

std::optional<std::string> Responder::respond(std::string_view line) {
  std::string padded(line);
  padded.append(json::kPadding, '\0');
  return respond_padded(std::string_view(padded.data(), line.size()));
}

int run(int in_fd, int out_fd, ClientSetup setup) {
  Responder responder(std::move(setup));
  const json::Sink to_output = [out_fd](std::string_view piece) {
    if (!write_all(out_fd, piece.data(), piece.size())) throw OutputFailed{errno};
  };
  LineReader lines(in_fd);
  while (const std::optional<Line> line = lines.next()) {
    std::optional<std::string> response;
    try {
      response = line->too_long ? failure_line(nullptr, too_long_line_error())
                                : responder.respond_padded(line->text, &to_output);
    } catch (const OutputFailed& failed) {
      return output_failed(failed.error);
    }
    if (response) {
      response->push_back('\n');
      if (!write_all(out_fd, response->data(), response->size())) return output_failed(errno);
    }
    // A long line's buffers are free now, but glibc keeps freed memory in
    // its heap (and raises the size it hands back to the system to the
    // largest block freed): give it back, once, after such a line.
    if (line->too_long || line->text.size() > json::kKeptParserText) malloc_trim(0);
  }
  return input_ended(lines);
}

}  // namespace mds::service
