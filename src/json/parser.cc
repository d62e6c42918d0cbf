#include "json/parser.h"

#include <simdjson.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace mds::json {
namespace {

namespace od = simdjson::ondemand;

// simdjson's raw number text may carry trailing white space.
std::string_view trim_token(std::string_view t) {
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' ||
                        t.back() == '\r')) {
    t.remove_suffix(1);
  }
  return t;
}

// Nesting deeper than this is refused: the reader recurses once per level.
constexpr int kMaxDepth = 1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The length of the run of digits at the start of `t`.
std::size_t digits(std::string_view t) {
  std::size_t n = 0;
  while (n < t.size() && is_digit(t[n])) ++n;
  return n;
}

// Whether `t` is a JSON number; sets `integer` when it has no fraction or exponent.
bool is_json_number(std::string_view t, bool& integer) {
  if (!t.empty() && t.front() == '-') t.remove_prefix(1);
  std::size_t n = digits(t);
  if (n == 0 || (n > 1 && t.front() == '0')) return false;
  t.remove_prefix(n);
  integer = t.empty();
  if (!t.empty() && t.front() == '.') {
    t.remove_prefix(1);
    if ((n = digits(t)) == 0) return false;
    t.remove_prefix(n);
  }
  if (!t.empty() && (t.front() == 'e' || t.front() == 'E')) {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    if ((n = digits(t)) == 0) return false;
    t.remove_prefix(n);
  }
  return t.empty();
}

// Numbers the fast paths refuse: integers beyond 64 bits keep their text;
// floats beyond the double range become infinities, as Python reads them.
bool read_wide_number(od::value& v, Value& out) {
  std::string_view raw = trim_token(v.raw_json_token());
  bool integer = false;
  if (!is_json_number(raw, integer)) return false;
  if (integer) {
    out = BigInt{std::string(raw)};
    return true;
  }
  std::string text(raw);
  out = std::strtod(text.c_str(), nullptr);
  return true;
}

bool read_number(od::value& v, Value& out) {
  od::number_type type;
  if (v.get_number_type().get(type)) return read_wide_number(v, out);
  switch (type) {
    case od::number_type::signed_integer: {
      std::int64_t i;
      if (v.get_int64().get(i)) return read_wide_number(v, out);
      out = i;
      return true;
    }
    case od::number_type::unsigned_integer: {
      return read_wide_number(v, out);
    }
    case od::number_type::floating_point_number: {
      double d;
      if (v.get_double().get(d)) return read_wide_number(v, out);
      out = d;
      return true;
    }
  }
  return false;
}

bool read_value(od::value v, Value& out, int depth);

bool read_array(od::array array, Value& out, int depth) {
  Array items;
  for (auto element : array) {
    od::value item;
    if (element.get(item)) return false;
    if (!read_value(item, items.emplace_back(), depth + 1)) return false;
  }
  out = std::move(items);
  return true;
}

bool read_object(od::object object, Value& out, int depth) {
  Object members;
  for (auto field : object) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value item;
    if (field.value().get(item)) return false;
    Value value;
    if (!read_value(item, value, depth + 1)) return false;
    set(members, key, std::move(value));  // a repeated key keeps its last value
  }
  out = std::move(members);
  return true;
}

bool read_value(od::value v, Value& out, int depth) {
  if (depth > kMaxDepth) return false;
  od::json_type type;
  if (v.type().get(type)) return false;
  switch (type) {
    case od::json_type::object: {
      od::object object;
      return !v.get_object().get(object) && read_object(object, out, depth);
    }
    case od::json_type::array: {
      od::array array;
      return !v.get_array().get(array) && read_array(array, out, depth);
    }
    case od::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s)) return false;
      out = s;
      return true;
    }
    case od::json_type::number:
      return read_number(v, out);
    case od::json_type::boolean: {
      bool b;
      if (v.get_bool().get(b)) return false;
      out = b;
      return true;
    }
    case od::json_type::null: {
      bool null = false;
      if (v.is_null().get(null) || !null) return false;
      out = nullptr;
      return true;
    }
  }
  return false;
}

// The value of the four hex digits at `at`, or -1.
int hex4(std::string_view t, std::size_t at) {
  if (at + 4 > t.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = t[i];
    const int d = is_digit(c) ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::optional<std::string> lone_surrogates_replaced(std::string_view text) {
  std::optional<std::string> out;
  std::size_t i = 0;
  while ((i = text.find('\\', i)) != std::string_view::npos && i + 1 < text.size()) {
    const int unit = text[i + 1] == 'u' ? hex4(text, i + 2) : -1;
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, "\\" included
      continue;
    }
    if (unit <= 0xDBFF && text.substr(i + 6, 2) == "\\u") {
      const int low = hex4(text, i + 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;  // a pair
        continue;
      }
    }
    if (!out) out.emplace(text);
    out->replace(i, 6, "\\ufffd");
    i += 6;
  }
  return out;
}

std::optional<Value> parse_padded(std::string_view text) {
  if (std::optional<std::string> fixed = lone_surrogates_replaced(text)) return parse(*fixed);
  // One parser per thread keeps its buffers between lines; a long text has
  // its own (declared before the document, so it outlives it).
  thread_local od::parser kept;
  std::optional<od::parser> own;
  od::parser& parser = text.size() <= kKeptParserText ? kept : own.emplace();
  od::document doc;
  if (parser.iterate(text.data(), text.size(), text.size() + kPadding).get(doc)) {
    return std::nullopt;
  }
  bool scalar = false;
  if (doc.is_scalar().get(scalar)) return std::nullopt;
  if (scalar) {
    // A bare scalar cannot be read as an ondemand value: read it as the only
    // element of an array, which also rejects trailing content.
    std::string array;
    array.reserve(text.size() + 2);
    array.append(1, '[').append(text).append(1, ']');
    auto wrapped = parse(array);
    if (!wrapped || wrapped->as_array().size() != 1) return std::nullopt;
    return std::move(wrapped->as_array().front());
  }
  Value out;
  od::value root;
  if (doc.get_value().get(root)) return std::nullopt;
  if (!read_value(root, out, 1)) return std::nullopt;
  // Anything but the end of input after the value is trailing content.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  return out;
}

std::optional<Value> parse(std::string_view text) {
  std::string padded;
  padded.reserve(text.size() + kPadding);
  padded.append(text);
  padded.append(kPadding, '\0');
  return parse_padded(std::string_view(padded.data(), text.size()));
}

// SIMDJSON_VERSION is a bare token (3.0.1); two steps turn its value into text.
#define MDS_STRINGIFY_VERSION(v) #v
#define MDS_VERSION_TEXT(v) MDS_STRINGIFY_VERSION(v)

std::string_view parser_version() noexcept { return "simdjson " MDS_VERSION_TEXT(SIMDJSON_VERSION); }

}  // namespace mds::json
