// Serializes values on one line in the form of Python's
// json.dumps(value, ensure_ascii=True, allow_nan=False): ", " and ": "
// separators, every non-ASCII character as a lower-case \uXXXX escape
// (surrogate pairs beyond the BMP), floats as their shortest round-trip text
// with ".0" on integral values and exponent form outside [1e-4, 1e16).
#pragma once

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

// The pieces write() is made of, for callers that stream without a Value.
void write_string(std::string_view utf8, std::string& out);
void write_double(double d, std::string& out);  // throws SerializeError
void write_int(std::int64_t i, std::string& out);

// Convenience: the JSON text of `value`.
std::string to_string(const Value& value);

}  // namespace mds::json
