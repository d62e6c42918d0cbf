// Serializes values on one line in the form of Python's
// json.dumps(value, ensure_ascii=True, allow_nan=False): ", " and ": "
// separators, every non-ASCII character as a lower-case \uXXXX escape
// (surrogate pairs beyond the BMP), floats as their shortest round-trip text
// with ".0" on integral values and exponent form outside [1e-4, 1e16).
// Records are written as the Array of their objects.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/value.h"

namespace mds::json {

// Thrown for a value that has no JSON form (NaN or an infinity).
class SerializeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends the JSON text of `value` to `out`. Throws SerializeError on a
// non-finite double; `out` may then hold a partial text.
void write(const Value& value, std::string& out);

// Receives the pieces of a text written in chunks.
using Sink = std::function<void(std::string_view piece)>;

// Writes the text of `value` as write() does, in pieces, so that a large text
// never has to be held whole: the text is appended to `buffer`, and whenever
// it holds at least `chunk` bytes at the end of an element, it is handed to
// `sink` and cleared. The rest of the text stays in `buffer`. Throws what
// write() throws (the pieces handed on are then a partial text) and whatever
// `sink` throws.
void write_chunked(const Value& value, std::string& buffer, std::size_t chunk, const Sink& sink);

// Throws the SerializeError that write(value) would throw, writing nothing:
// for callers that must not start a text they cannot finish.
void check_writable(const Value& value);

// The pieces write() is made of, for callers that stream without a Value.
void write_string(std::string_view utf8, std::string& out);
void write_double(double d, std::string& out);  // throws SerializeError

// Convenience: the JSON text of `value`.
std::string to_string(const Value& value);

}  // namespace mds::json
