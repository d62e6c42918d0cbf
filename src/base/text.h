// White space in UTF-8 text, as Python's str.strip() and str.isspace() see it:
// ASCII white space, U+001C..U+001F, U+0085, U+00A0 (no-break space), U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mds {

bool is_space(char32_t c) noexcept;
// `text` without white space at either end.
std::string_view trim_space(std::string_view text) noexcept;
// Whether `text` is empty or white space only.
bool is_blank(std::string_view text) noexcept;
// Whether `text` holds a white-space character anywhere.
bool has_space(std::string_view text) noexcept;
// The number of characters (code points) of UTF-8 `text`.
std::size_t char_count(std::string_view text) noexcept;

// The parts of `text` between the `separator`s (one more than there are
// separators; empty parts kept).
std::vector<std::string_view> split(std::string_view text, char separator);

// Whether `text` is a calendar date of the form YYYY-MM-DD (years 0000-9999).
bool is_date(std::string_view text) noexcept;

// `text` with ASCII letters in lower or upper case; other bytes unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace mds
