// Reads one JSON text (a request line) into a Value.
// Any valid JSON is accepted; objects keep key order and a key given twice
// keeps its last value; integers and floats stay distinct; an integer beyond
// 64 bits keeps its exact text; a number beyond the double range reads as an
// infinity (as Python's reader does).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace mds::json {

// Bytes the parser may read past the end of its input.
inline constexpr std::size_t kPadding = 64;

// Each thread keeps one parser, and its buffers, for texts up to this size
// (a daily history of a symbol's whole life is below it); a longer text gets
// a parser of its own, released once the text is read, so that a thread
// keeps no more than a few times this after one big document.
inline constexpr std::size_t kKeptParserText = std::size_t{4} << 20;

// A copy of `text` with every lone UTF-16 surrogate escape ("\ud800" without
// its partner) replaced by "\ufffd", or nothing when `text` holds none. Such
// escapes are valid JSON that the parser refuses; they read as U+FFFD.
std::optional<std::string> lone_surrogates_replaced(std::string_view text);

// Parses `text`, which must be followed in memory by at least kPadding
// readable bytes. Returns nothing when the text is not valid JSON (this
// includes invalid UTF-8 and nesting deeper than the parser's limit). A lone
// surrogate escape reads as U+FFFD.
std::optional<Value> parse_padded(std::string_view text);

// Same, for text without padding (copies it first).
std::optional<Value> parse(std::string_view text);

// The version of the JSON library underneath, e.g. "simdjson 3.0.1".
std::string_view parser_version() noexcept;

}  // namespace mds::json
