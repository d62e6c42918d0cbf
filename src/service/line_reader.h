// Splitting the requests read from a file descriptor into lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace mds::service {

// Reads a descriptor in large blocks and hands out its lines one at a time.
// A line is handed out as soon as its line feed has been read, never after
// waiting for more input. Not safe for concurrent use.
class LineReader {
 public:
  explicit LineReader(int fd);

  // The next line without its line feed (the last line of the input may lack
  // one), or nullopt at the end of the input or on a read error. The line is
  // followed in memory by at least json::kPadding readable bytes, so it can
  // be parsed where it lies; it stays valid until the next call.
  std::optional<std::string_view> next();

 private:
  // Reads more input after the unread bytes; false at the end of the input.
  bool fill();

  int fd_;
  // buffer_[start_, size_) holds unread input; zero bytes of padding always
  // follow it.
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
  std::size_t scanned_ = 0;  // buffer_[start_, scanned_) is known to hold no line feed
  bool eof_ = false;
};

}  // namespace mds::service
