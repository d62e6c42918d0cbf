#include "base/text.h"

#include <cstddef>

namespace mds {
namespace {

// Length of the white-space character that `text` starts with, or 0.
std::size_t space_at_start(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  // Four-byte leads and stray continuation bytes give 0, since no white space lies above U+FFFF.
  // U+00A0 is C2 A0: the mask 0x1f leaves 2, and 2 << 6 | 0x20 makes 0xa0.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : 0;
  if (length == 0 || length > text.size()) return 0;
  char32_t c = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (byte(k) & 0x3f);
  }
  return is_space(c) ? length : 0;
}

// Length of the white-space character that `text` ends with, or 0.
std::size_t space_at_end(std::string_view text) noexcept {
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    // The match must fill all n bytes: in " x" the last two bytes start with a space but do not
    // end with one.
    if (space_at_start(text.substr(text.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

bool is_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 ||
         c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_space(std::string_view text) noexcept {
  while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

bool is_blank(std::string_view text) noexcept { return trim_space(text).empty(); }

bool has_space(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (space_at_start(text.substr(i)) > 0) return true;
  }
  return false;
}

std::size_t char_count(std::string_view text) noexcept {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    // With no separator left, npos as the count takes the rest, so empty text gives one empty part
    // and "a," gives "a" and "".
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

bool is_date(std::string_view text) noexcept {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int fields[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, ends[3] = {4, 7, 10};
  for (int f = 0; f < 3; ++f) {
    for (std::size_t i = starts[f]; i < ends[f]; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      fields[f] = fields[f] * 10 + (text[i] - '0');
    }
  }
  const int year = fields[0], month = fields[1], day = fields[2];
  // Must precede the table lookup, which month - 1 indexes.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // 2000-02-29 passes, as 2000 divides by 400; 1900-02-29 fails at 28 days.
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

}  // namespace mds
