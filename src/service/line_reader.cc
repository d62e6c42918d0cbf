#include "service/line_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/io.h"
#include "json/parser.h"

namespace mds::service {
namespace {

// Input is read in blocks of this size; while lines are short the buffer
// holds one block and its padding.
constexpr std::size_t kBlock = 65536;
constexpr std::size_t kBlockCapacity = kBlock + json::kPadding;
// A buffer grown past this for a long line is given back once the line is
// handed out; smaller ones are kept, so that ordinary lines never reallocate.
constexpr std::size_t kKeptCapacity = std::size_t{4} << 20;

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line)
    : fd_(fd),
      max_line_(max_line),
      buffer_(static_cast<char*>(std::malloc(kBlockCapacity))),
      capacity_(kBlockCapacity) {
  if (!buffer_) throw std::bad_alloc();
  std::memset(buffer_.get(), 0, json::kPadding);
}

std::optional<Line> LineReader::next() {
  for (;;) {
    const char* data = buffer_.get();
    const char* nl = static_cast<const char*>(std::memchr(data + scanned_, '\n', size_ - scanned_));
    if (nl != nullptr) {
      const std::size_t end = static_cast<std::size_t>(nl - data);
      const std::string_view text(data + start_, end - start_);
      start_ = scanned_ = end + 1;
      if (text.size() > max_line_) return Line{.too_long = true};  // its end came in the same read
      return Line{.text = text};
    }
    scanned_ = size_;
    if (size_ - start_ > max_line_) {
      skip_line();
      if (error_ != 0) return std::nullopt;
      return Line{.too_long = true};
    }
    if (eof_ || !fill()) {
      if (start_ == size_ || error_ != 0) return std::nullopt;
      const std::string_view text(buffer_.get() + start_, size_ - start_);
      start_ = scanned_ = size_;
      return Line{.text = text};  // the last line, without a line feed
    }
  }
}

bool LineReader::fill() {
  // Room for the unread bytes (never more than a line) and a block more:
  // grown by doubling, given back once a long line is gone.
  const std::size_t needed = size_ - start_ + kBlockCapacity;
  std::size_t capacity = capacity_;
  if (capacity < needed) {
    capacity = std::min(std::max(capacity * 2, needed), max_line_ + kBlockCapacity);
  } else if (capacity > kKeptCapacity && needed <= kKeptCapacity) {
    capacity = needed;
  }
  compact(capacity);
  return read_some(capacity_ - size_ - json::kPadding) > 0;
}

void LineReader::skip_line() {
  // Nothing of the line is kept, so one block is room enough to find its end.
  start_ = size_;
  compact(kBlockCapacity);
  while (read_some(kBlock) > 0) {
    const char* nl = static_cast<const char*>(std::memchr(buffer_.get(), '\n', size_));
    if (nl != nullptr) {
      start_ = scanned_ = static_cast<std::size_t>(nl - buffer_.get()) + 1;
      return;
    }
    size_ = 0;
  }
}

std::size_t LineReader::read_some(std::size_t room) {
  const ssize_t n = mds::read_some(fd_, buffer_.get() + size_, room);
  if (n < 0) error_ = errno;
  const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
  if (got == 0) eof_ = true;
  size_ += got;
  std::memset(buffer_.get() + size_, 0, json::kPadding);
  return got;
}

void LineReader::compact(std::size_t capacity) {
  const std::size_t unread = size_ - start_;
  std::memmove(buffer_.get(), buffer_.get() + start_, unread);
  size_ = unread;
  scanned_ -= start_;
  start_ = 0;
  if (capacity != capacity_) {
    char* resized = static_cast<char*>(std::realloc(buffer_.get(), capacity));
    if (resized == nullptr) throw std::bad_alloc();
    buffer_.release();
    buffer_.reset(resized);
    capacity_ = capacity;
  }
}

}  // namespace mds::service
