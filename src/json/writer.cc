// The JSON writer: appends text to the caller's string piece by piece, with
// small stack buffers for numbers, escapes and rows of Records, and no
// temporary strings; optionally hands the text on in chunks as it grows.
#include "json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <variant>
#include <vector>

namespace mds::json {
namespace {

void write_int(std::int64_t i, std::string& out) {
  char text[24];
  const char* const end = std::to_chars(text, text + sizeof text, i).ptr;
  out.append(text, end - text);
}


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

[[noreturn]] void _refuse(double d) {
  const char* name = std::isnan(d) ? "nan" : d < 0 ? "-inf" : "inf";
  throw SerializeError(std::string("Out of range float values are not JSON compliant: ") + name);
}

// Room that _format_double() needs at its output. Its text takes 24 bytes at
// most; the rest lets it move digits in blocks of fixed size.
constexpr std::size_t kDoubleRoom = 48;

// Writes the text of the finite `d` at `o`, which has kDoubleRoom bytes of
// room, and returns its end.
char* _format_double(double d, char* o) noexcept {
  // The shortest round-trip digits, as "[-]D[.DDD]e(+|-)XX[X]"; the bytes
  // after them are read (not used) by the block moves below.
  char sci[48] = {};
  const char* const end = std::to_chars(sci, sci + 32, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') *o++ = *p++;
  const char* const e = end[-4] == 'e' ? end - 4 : end - 5;
  int exponent = (e[2] - '0') * 10 + (e[3] - '0');
  if (e + 5 == end) exponent = exponent * 10 + (e[4] - '0');
  if (e[1] == '-') exponent = -exponent;

  // Python's float repr: fixed notation for exponents in [-4, 16), with ".0"
  // on integral values; otherwise d[.ddd]e±XX, which is the text we have.
  if (exponent < -4 || exponent >= 16) {
    std::memcpy(o, p, end - p);
    return o + (end - p);
  }
  const char lead = p[0];
  const char* const fraction = p + 2;  // the digits after the first, if any
  const int fraction_size = p[1] == '.' ? static_cast<int>(e - fraction) : 0;
  if (exponent < 0) {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', -exponent - 1);
    o += -exponent - 1;
    *o++ = lead;
    std::memcpy(o, fraction, fraction_size);
    return o + fraction_size;
  }
  *o++ = lead;
  if (fraction_size <= exponent) {
    std::memcpy(o, fraction, fraction_size);
    o += fraction_size;
    std::memset(o, '0', exponent - fraction_size);
    o += exponent - fraction_size;
    *o++ = '.';
    *o++ = '0';
    return o;
  }
  // The digits with a point after the first `exponent` of them, moved in two
  // blocks of 16 bytes (there are 16 at most) rather than byte counts that
  // vary.
  std::memcpy(o, fraction, 16);
  o[exponent] = '.';
  std::memcpy(o + exponent + 1, fraction + exponent, 16);
  return o + fraction_size + 1;
}

// Text made in a stack buffer and appended to a string in one piece.
class RowText {
 public:
  explicit RowText(std::string& out) noexcept : out_(out) {}
  RowText(const RowText&) = delete;
  RowText& operator=(const RowText&) = delete;

  // Where `size` (at most kSize) more bytes can be written; advance() past them.
  char* room(std::size_t size) {
    if (static_cast<std::size_t>(std::end(text_) - end_) < size) flush();
    return end_;
  }
  void advance(char* end) noexcept { end_ = end; }
  void put(std::string_view bytes) {
    if (bytes.size() > kSize) {
      flush();
      out_.append(bytes);
      return;
    }
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    end_ += bytes.size();
  }
  // A JSON string; short plain text is copied as it is.
  void put_string(std::string_view utf8) {
    const auto plain = [](char c) { return kPlain[static_cast<unsigned char>(c)]; };
    if (utf8.size() <= kShortText && std::all_of(utf8.begin(), utf8.end(), plain)) {
      char* o = room(utf8.size() + 2);
      *o++ = '"';
      std::memcpy(o, utf8.data(), utf8.size());
      o += utf8.size();
      *o++ = '"';
      end_ = o;
      return;
    }
    flush();
    write_string(utf8, out_);
  }
  void flush() {
    out_.append(text_, end_ - text_);
    end_ = text_;
  }

 private:
  static constexpr std::size_t kSize = 256;
  static constexpr std::size_t kShortText = 64;

  std::string& out_;
  char text_[kSize];
  char* end_ = text_;
};

// Writes values, handing the text to a sink at element ends when one is given.
class Writer {
 public:
  Writer(std::string& out, std::size_t chunk, const Sink* sink) noexcept
      : out_(out), chunk_(chunk), sink_(sink) {}

  void value(const Value& value);

 private:
  void records(const Records& records);
  // The end of an element: a place where the text may be handed on.
  void element_end() {
    if (sink_ != nullptr && out_.size() >= chunk_) {
      (*sink_)(out_);
      out_.clear();
    }
  }

  std::string& out_;
  std::size_t chunk_;
  const Sink* sink_;
};

void Writer::value(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
      out_.append("null", 4);
      return;
    case Value::Type::Bool:
      if (value.as_bool()) {
        out_.append("true", 4);
      } else {
        out_.append("false", 5);
      }
      return;
    case Value::Type::Int:
      write_int(value.as_int(), out_);
      return;
    case Value::Type::BigInt:
      out_.append(value.as_bigint().text);
      return;
    case Value::Type::Double:
      write_double(value.as_double(), out_);
      return;
    case Value::Type::String:
      write_string(value.as_string(), out_);
      return;
    case Value::Type::Array: {
      out_.push_back('[');
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out_.append(", ", 2);
        first = false;
        this->value(element);
        element_end();
      }
      out_.push_back(']');
      return;
    }
    case Value::Type::Object: {
      out_.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out_.append(", ", 2);
        first = false;
        write_string(key, out_);
        out_.append(": ", 2);
        this->value(member);
        element_end();
      }
      out_.push_back('}');
      return;
    }
    case Value::Type::Records:
      records(value.as_records());
      return;
  }
}

void Writer::records(const Records& records) {
  if (records.empty()) {
    out_.append("[]", 2);
    return;
  }
  // Each column's value is preceded by the same text in every row: '{"key": '
  // for the first column, ', "key": ' for the others.
  struct Cell {
    std::string before;
    const Records::Texts* texts = nullptr;
    const double* numbers = nullptr;
  };
  std::vector<Cell> cells(records.keys().size());
  for (std::size_t c = 0; c < cells.size(); ++c) {
    Cell& cell = cells[c];
    cell.before = c == 0 ? "{" : ", ";
    write_string(records.keys()[c], cell.before);
    cell.before += ": ";
    if (const auto* texts = std::get_if<Records::Texts>(&records.columns()[c])) {
      cell.texts = texts;
    } else {
      cell.numbers = std::get<Records::Numbers>(records.columns()[c]).data();
    }
  }
  // A row is made on the stack and appended at once: short appends cost more
  // than the bytes they copy.
  RowText row(out_);
  out_.push_back('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) row.put(", ");
    for (const Cell& cell : cells) {
      row.put(cell.before);
      if (cell.numbers != nullptr) {
        const double d = cell.numbers[i];
        if (!std::isfinite(d)) _refuse(d);
        row.advance(_format_double(d, row.room(kDoubleRoom)));
      } else {
        row.put_string((*cell.texts)[i]);
      }
    }
    row.put("}");
    row.flush();
    element_end();
  }
  out_.push_back(']');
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
  if (!std::isfinite(d)) _refuse(d);
  char text[kDoubleRoom];
  out.append(text, _format_double(d, text) - text);
}

void write(const Value& value, std::string& out) { Writer(out, 0, nullptr).value(value); }

void write_chunked(const Value& value, std::string& buffer, std::size_t chunk, const Sink& sink) {
  Writer(buffer, chunk, &sink).value(value);
}

void check_writable(const Value& value) {
  switch (value.type()) {
    case Value::Type::Double:
      if (!std::isfinite(value.as_double())) _refuse(value.as_double());
      return;
    case Value::Type::Array:
      for (const Value& element : value.as_array()) check_writable(element);
      return;
    case Value::Type::Object:
      for (const auto& [key, member] : value.as_object()) check_writable(member);
      return;
    case Value::Type::Records: {
      // The writer goes row by row: the first refusal is at the lowest row,
      // and within it at the first column.
      const Records& records = value.as_records();
      std::size_t first_row = records.size();
      double refused = 0;
      for (const Records::Column& column : records.columns()) {
        const auto* numbers = std::get_if<Records::Numbers>(&column);
        if (numbers == nullptr) continue;
        for (std::size_t i = 0; i < first_row; ++i) {
          if (!std::isfinite((*numbers)[i])) {
            first_row = i;
            refused = (*numbers)[i];
            break;
          }
        }
      }
      if (first_row < records.size()) _refuse(refused);
      return;
    }
    default:
      return;
  }
}

std::string to_string(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace mds::json
