// The JSON writer: appends text to the caller's string piece by piece, with
// small stack buffers for numbers and escapes and no temporary strings.
#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace mds::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are: printable ASCII other than '"' and '\'.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[c] = true;
  plain['"'] = plain['\\'] = false;
  return plain;
}();

// Appends "\uXXXX" for a UTF-16 code unit.
void _append_u_escape(unsigned unit, std::string& out) {
  const char text[6] = {'\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf],
                        kHex[(unit >> 4) & 0xf], kHex[unit & 0xf]};
  out.append(text, sizeof text);
}

// Appends the escape of an ASCII byte that is not written as it is.
void _append_ascii_escape(unsigned char c, std::string& out) {
  char short_form;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    default: _append_u_escape(c, out); return;
  }
  const char text[2] = {'\\', short_form};
  out.append(text, 2);
}

// Decodes the UTF-8 sequence that starts at `p` (a byte >= 0x80) and moves
// `p` past it. An ill-formed sequence (stray continuation byte, overlong
// form, surrogate, beyond U+10FFFF, cut short) yields U+FFFD for its longest
// valid-looking prefix, at least one byte: the same replacements as Python's
// bytes.decode("utf-8", "replace").
char32_t _decode_utf8(const unsigned char*& p, const unsigned char* end) noexcept {
  const unsigned char lead = *p++;
  int continuations;
  char32_t code;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the next byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    continuations = 1;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    continuations = 2;
    code = lead & 0x0f;
    if (lead == 0xe0) lo = 0xa0;  // overlong
    if (lead == 0xed) hi = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    continuations = 3;
    code = lead & 0x07;
    if (lead == 0xf0) lo = 0x90;  // overlong
    if (lead == 0xf4) hi = 0x8f;  // beyond U+10FFFF
  } else {
    return 0xfffd;
  }
  for (int i = 0; i < continuations; ++i) {
    if (p == end || *p < lo || *p > hi) return 0xfffd;
    code = (code << 6) | (*p++ & 0x3f);
    lo = 0x80;
    hi = 0xbf;
  }
  return code;
}

}  // namespace

void write_string(std::string_view utf8, std::string& out) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* const end = p + utf8.size();
  while (p != end) {
    const auto* const run = p;
    while (p != end && kPlain[*p]) ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), p - run);
    if (p == end) break;
    if (*p < 0x80) {
      _append_ascii_escape(*p++, out);
      continue;
    }
    const char32_t code = _decode_utf8(p, end);
    if (code < 0x10000) {
      _append_u_escape(code, out);
    } else {
      _append_u_escape(0xd800 + ((code - 0x10000) >> 10), out);
      _append_u_escape(0xdc00 + ((code - 0x10000) & 0x3ff), out);
    }
  }
  out.push_back('"');
}

void write_double(double d, std::string& out) {
  if (!std::isfinite(d)) {
    const char* name = std::isnan(d) ? "nan" : d < 0 ? "-inf" : "inf";
    throw SerializeError(std::string("Out of range float values are not JSON compliant: ") + name);
  }
  // The shortest round-trip digits, as "[-]D[.DDD]e(+|-)XX[X]".
  char sci[32];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, d,
                                            std::chars_format::scientific).ptr;
  const char* p = sci;
  char text[40];
  char* o = text;
  if (*p == '-') *o++ = *p++;
  char digits[20];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[n++] = *p;
  }
  const char* const exponent_text = p;  // "e+XX"; already signed, two digits at least
  int exponent = 0;
  for (const char* e = p + 2; e != sci_end; ++e) exponent = exponent * 10 + (*e - '0');
  if (p[1] == '-') exponent = -exponent;

  // Python's float repr: fixed notation for exponents in [-4, 16), with ".0"
  // on integral values; otherwise d[.ddd]e±XX.
  if (exponent < -4 || exponent >= 16) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    std::memcpy(o, exponent_text, sci_end - exponent_text);
    o += sci_end - exponent_text;
  } else if (exponent < 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', -exponent - 1);
    o += -exponent - 1;
    std::memcpy(o, digits, n);
    o += n;
  } else if (const int whole = exponent + 1; n <= whole) {
    std::memcpy(o, digits, n);
    o += n;
    std::memset(o, '0', whole - n);
    o += whole - n;
    *o++ = '.';
    *o++ = '0';
  } else {
    std::memcpy(o, digits, whole);
    o += whole;
    *o++ = '.';
    std::memcpy(o, digits + whole, n - whole);
    o += n - whole;
  }
  out.append(text, o - text);
}

void write_int(std::int64_t i, std::string& out) {
  char text[24];
  const char* const end = std::to_chars(text, text + sizeof text, i).ptr;
  out.append(text, end - text);
}

void write(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::Type::Null:
      out.append("null", 4);
      return;
    case Value::Type::Bool:
      if (value.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case Value::Type::Int:
      write_int(value.as_int(), out);
      return;
    case Value::Type::BigInt:
      out.append(value.as_bigint().text);
      return;
    case Value::Type::Double:
      write_double(value.as_double(), out);
      return;
    case Value::Type::String:
      write_string(value.as_string(), out);
      return;
    case Value::Type::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out.append(", ", 2);
        first = false;
        write(element, out);
      }
      out.push_back(']');
      return;
    }
    case Value::Type::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out.append(", ", 2);
        first = false;
        write_string(key, out);
        out.append(": ", 2);
        write(member, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string to_string(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace mds::json
