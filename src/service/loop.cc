#include "service/loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "json/parser.h"
#include "json/writer.h"
#include "marketdata/failure.h"
#include "service/handlers.h"

namespace mds::service {
namespace {

// Length of the white-space character at the start of `s`, or 0.
std::size_t space_prefix(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
  if (s.size() >= 2 && c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
  if (s.size() >= 3) {
    const unsigned cp = (c << 16) | (b(1) << 8) | b(2);
    if (cp == 0xe19a80 || (cp >= 0xe28080 && cp <= 0xe2808a) || cp == 0xe280a8 ||
        cp == 0xe280a9 || cp == 0xe280af || cp == 0xe2819f || cp == 0xe38080) {
      return 3;  // U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    }
  }
  return 0;
}

// Length of the white-space character at the end of `s`, or 0.
std::size_t space_suffix(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (space_prefix(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string_view trim_line(std::string_view line) {
  while (std::size_t n = space_prefix(line)) line.remove_prefix(n);
  while (std::size_t n = space_suffix(line)) line.remove_suffix(n);
  return line;
}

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

std::string success_line(const json::Value& id, const json::Value& result) {
  std::string out = "{\"id\": ";
  try {
    json::write(id, out);
    out += ", \"ok\": true, \"result\": ";
    json::write(result, out);
    out += '}';
  } catch (const json::SerializeError& e) {
    return failure_line(id, std::string("unserializable result: ") + e.what());
  }
  return out;
}

std::string Session::answer(const json::Value& request) {
  const json::Value* id_ptr = request.find("id");
  const json::Value id = id_ptr ? *id_ptr : json::Value();
  if (!request.is_object()) {
    return failure_line(nullptr, "request must be a JSON object");
  }
  try {
    if (!client_) client_ = setup_();
    return success_line(id, handle(*client_, request));
  } catch (const Failure& e) {
    return failure_line(id, e.message());
  } catch (const std::exception& e) {
    return failure_line(id, e.what());
  }
}

std::optional<std::string> Session::respond_padded(std::string_view line) {
  line = trim_line(line);
  if (line.empty()) return std::nullopt;
  std::optional<json::Value> request = json::parse_padded(line);
  if (!request) return std::nullopt;
  return answer(*request);
}

std::optional<std::string> Session::respond(std::string_view line) {
  std::string padded(line);
  padded.append(json::kPadding, '\0');
  return respond_padded(std::string_view(padded.data(), line.size()));
}

int run(int in_fd, int out_fd, ClientSetup setup) {
  Session session(std::move(setup));
  // buffer[0, size) holds unread input; kPadding zero bytes always follow it,
  // so a line can be parsed where it lies.
  std::vector<char> buffer(65536 + json::kPadding);
  std::size_t size = 0;
  std::size_t scanned = 0;  // bytes of buffer known to hold no line feed
  bool eof = false;
  while (true) {
    // Answer every complete line before reading more.
    std::size_t start = 0;
    while (true) {
      const char* nl = static_cast<const char*>(
          std::memchr(buffer.data() + scanned, '\n', size - scanned));
      std::size_t end = nl ? static_cast<std::size_t>(nl - buffer.data()) : size;
      if (!nl && !(eof && end > start)) {
        scanned = end;
        break;
      }
      auto response = session.respond_padded(std::string_view(buffer.data() + start, end - start));
      if (response) {
        response->push_back('\n');
        if (!write_all(out_fd, response->data(), response->size())) return 0;  // host went away
      }
      start = scanned = nl ? end + 1 : end;
    }
    if (eof) return 0;
    // Drop the answered lines and make room for more input.
    std::memmove(buffer.data(), buffer.data() + start, size - start);
    size -= start;
    scanned -= start;
    if (buffer.size() - size < 65536 + json::kPadding) {
      buffer.resize(std::max(buffer.size() * 2, size + 65536 + json::kPadding));
    }
    ssize_t n = ::read(in_fd, buffer.data() + size, buffer.size() - size - json::kPadding);
    if (n < 0) {
      if (errno == EINTR) continue;
      eof = true;
    } else if (n == 0) {
      eof = true;
    } else {
      size += static_cast<std::size_t>(n);
    }
    std::memset(buffer.data() + size, 0, json::kPadding);
  }
}

}  // namespace mds::service
