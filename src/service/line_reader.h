// Splitting the requests read from a file descriptor into lines.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

namespace mds::service {

// The longest request line, its line feed not counted (16 MB). A longer line
// is read to its end without being kept and reported as too long.
inline constexpr std::size_t kMaxLine = std::size_t{16} << 20;

// One line as LineReader hands it out.
struct Line {
  std::string_view text;  // without its line feed; empty when too_long
  bool too_long = false;  // longer than the reader's limit, skipped
};

// Reads a descriptor in large blocks and hands out its lines one at a time.
// A line is handed out as soon as its line feed has been read, never after
// waiting for more input. Memory stays bounded by the line limit, and a
// buffer grown for a long line is released once the line is handed out. Not
// safe for concurrent use.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t max_line = kMaxLine);

  // The next line (the last line of the input may lack its line feed), or
  // nullopt at the end of the input or when a read fails (error() then
  // says why; a line cut short by the failure is not handed out). A line longer than
  // `max_line` comes out as too_long once its end has been read. The text is
  // followed in memory by at least json::kPadding readable bytes, so it can
  // be parsed where it lies; it stays valid until the next call.
  std::optional<Line> next();
  // The errno value of the read that failed, 0 while none has.
  int error() const noexcept { return error_; }

 private:
  // Reads more input after the unread bytes; false at the end of the input.
  bool fill();
  // Discards input up to and with the next line feed, keeping what follows.
  void skip_line();
  // Reads into buffer_ at size_, at most `room` bytes, and pads what was
  // read; 0 at the end of the input or when the read fails.
  std::size_t read_some(std::size_t room);
  // Moves the unread bytes to the start of the buffer, then gives it
  // `capacity` bytes.
  void compact(std::size_t capacity);

  // The buffer is resized by realloc, which moves a large one by remapping
  // its pages: growing never holds the old and the new buffer at once.
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };

  int fd_;
  std::size_t max_line_;
  // buffer_[start_, size_) holds unread input; zero bytes of padding always
  // follow it.
  std::unique_ptr<char, Free> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  std::size_t scanned_ = 0;  // buffer_[start_, scanned_) is known to hold no line feed
  bool eof_ = false;  // no more input: its end, or a failed read
  int error_ = 0;  // the errno value of the failed read
};

}  // namespace mds::service
