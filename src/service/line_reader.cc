/*
 * Turns a byte stream into lines without copying each one out: next returns a view into the buffer
 * and calls fill only when no line feed is left in what has been read. The offsets start_ <=
 * scanned_ <= size_ carry the state between calls. fill may move or reallocate the buffer, which
 * is why a line does not outlive the next call.
 */
#include "service/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "json/parser.h"

namespace mds::service {
namespace {

constexpr std::size_t kBlock = 65536;

}  // namespace

LineReader::LineReader(int fd) : fd_(fd), buffer_(kBlock + json::kPadding) {}

std::optional<std::string_view> LineReader::next() {
  for (;;) {
    // Searching from scanned_ instead of start_ spares a long line that arrives in many reads from
    // being searched from its beginning after each one.
    const char* nl =
        static_cast<const char*>(std::memchr(buffer_.data() + scanned_, '\n', size_ - scanned_));
    if (nl != nullptr) {
      const std::size_t end = static_cast<std::size_t>(nl - buffer_.data());
      const std::string_view line(buffer_.data() + start_, end - start_);
      start_ = scanned_ = end + 1;
      return line;
    }
    scanned_ = size_;
    if (eof_ || !fill()) {
      if (start_ == size_) return std::nullopt;
      const std::string_view line(buffer_.data() + start_, size_ - start_);
      start_ = scanned_ = size_;
      return line;  // the last line, without a line feed
    }
  }
}

bool LineReader::fill() {
  // Drop the lines handed out and make room for a block more.
  std::memmove(buffer_.data(), buffer_.data() + start_, size_ - start_);
  // All offsets shift by the old start_, so it is reset last. With start_ 10 and size_ 30, the 20
  // unread bytes now lie at 0 and size_ is 20.
  size_ -= start_;
  scanned_ -= start_;
  start_ = 0;
  if (buffer_.size() - size_ < kBlock + json::kPadding) {
    // Doubling keeps the copying low for a line that grows over many blocks.
    buffer_.resize(std::max(buffer_.size() * 2, size_ + kBlock + json::kPadding));
  }
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + size_, buffer_.size() - size_ - json::kPadding);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    size_ += static_cast<std::size_t>(n);
    std::memset(buffer_.data() + size_, 0, json::kPadding);
    return true;
  }
}

}  // namespace mds::service
