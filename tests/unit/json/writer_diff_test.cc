// The writer against Python's json.dumps on many generated values: each value
// goes to a file as a lossless description and as the writer's text, and
// writer_diff_check.py rebuilds the value in Python and compares byte for byte.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/writer.h"

namespace mds::json {
namespace {

constexpr int kValues = 120'000;
constexpr std::uint64_t kSeed = 20240102;

// Random values of every kind the writer meets, from a fixed seed. Uses the
// engine's raw output only, so the values are the same with any library.
class ValueGenerator {
 public:
  explicit ValueGenerator(std::uint64_t seed) : engine_(seed) {}

  Value any(int depth = 0) {
    const std::uint64_t pick = below(100);
    if (pick < 40) return a_double();
    if (pick < 55) return an_int();
    if (pick < 60) return a_bigint();
    if (pick < 78) return a_string(true);
    if (pick < 82) return below(3) == 0 ? Value() : Value(below(2) == 0);
    if (depth >= 4) return a_double();
    const std::uint64_t container = below(5);
    if (container == 0) return some_records();
    return container < 3 ? an_array(depth) : an_object(depth);
  }

 private:
  std::uint64_t bits() { return engine_(); }
  std::uint64_t below(std::uint64_t n) { return engine_() % n; }
  std::int64_t between(std::int64_t lo, std::int64_t hi) {  // inclusive
    return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo) + 1));
  }
  static double from_bits(std::uint64_t b) {
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
  }
  static double parsed(const std::string& text) { return std::strtod(text.c_str(), nullptr); }
  double signed_(double d) { return below(2) == 0 ? d : -d; }
  // `d` moved by a few units in the last place.
  double nudged(double d) {
    for (std::int64_t steps = between(-3, 3); steps != 0; steps += steps > 0 ? -1 : 1) {
      d = std::nextafter(d, steps > 0 ? HUGE_VAL : -HUGE_VAL);
    }
    return d;
  }

  Value a_double() {
    switch (below(10)) {
      case 0:  // any bit pattern, NaN and infinities included
        return from_bits(bits());
      case 1:  // subnormal
        return from_bits(bits() & 0x800f'ffff'ffff'ffffULL);
      case 2:  // near a power of ten
        return signed_(nudged(parsed("1e" + std::to_string(between(-324, 308)))));
      case 3: {  // near where the layout changes, or at a limit
        static constexpr double kEdges[] = {
            1e16, 1e15, 1e17, 1e-4, 1e-5, 1e-3, 9007199254740992.0, 1.0, 0.0,
            std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
            std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::quiet_NaN()};
        return signed_(nudged(kEdges[below(std::size(kEdges))]));
      }
      case 4: {  // few significant digits at any exponent: "ddd" + "e" + exponent
        std::string text = std::to_string(between(1, 999'999));
        text.resize(static_cast<std::size_t>(between(1, static_cast<std::int64_t>(text.size()))));
        return signed_(parsed(text + "e" + std::to_string(between(-330, 310))));
      }
      case 5: {  // a float32 widened, as chart prices arrive
        const auto f32 = static_cast<std::uint32_t>(bits());
        float f;
        std::memcpy(&f, &f32, sizeof f);
        return std::isfinite(f) ? Value(static_cast<double>(f)) : Value(1.5);
      }
      case 6:  // a price in cents or hundredths of a cent
        return static_cast<double>(between(0, 100'000'000)) / (below(2) == 0 ? 100.0 : 10000.0);
      case 7:  // an integral value, maybe beyond 2^53
        return static_cast<double>(static_cast<std::int64_t>(bits()) >> below(64));
      case 8:  // uniform in the exponent, full 53-bit mantissa
        return signed_(
            std::ldexp(static_cast<double>(bits() >> 11), static_cast<int>(between(-1126, 971))));
      default:
        return below(2) == 0 ? 0.0 : -0.0;
    }
  }

  Value an_int() {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    switch (below(5)) {
      case 0: {  // near a power of ten
        std::int64_t power = 1;
        for (auto k = below(19); k > 0; --k) power *= 10;
        const std::int64_t i = power + between(-2, 2);
        return below(2) == 0 ? i : -i;
      }
      case 1:  // near the limits
        return below(2) == 0 ? kMax - between(0, 3) : kMin + between(0, 3);
      case 2:
        return static_cast<std::int64_t>(bits());
      case 3:  // any bit length
        return static_cast<std::int64_t>(bits()) >> below(64);
      default:
        return between(-1000, 1000);
    }
  }

  Value a_bigint() {
    static constexpr std::string_view kEdges[] = {
        "9223372036854775808", "-9223372036854775809", "18446744073709551615",
        "18446744073709551616", "-18446744073709551616"};
    if (below(4) == 0) return BigInt{std::string(kEdges[below(std::size(kEdges))])};
    std::string text = below(2) == 0 ? "" : "-";
    text += static_cast<char>('1' + below(9));
    for (auto n = between(19, 60); n > 0; --n) text += static_cast<char>('0' + below(10));
    return BigInt{std::move(text)};
  }

  // Appends `code` in the UTF-8 bit layout of `length` bytes, whether or not
  // that is its well-formed encoding.
  static void append_utf8(char32_t code, int length, std::string& out) {
    if (length == 1) {
      out += static_cast<char>(code);
      return;
    }
    out += static_cast<char>(((0xff00 >> length) & 0xff) | (code >> (6 * (length - 1))));
    for (int i = length - 2; i >= 0; --i) {
      out += static_cast<char>(0x80 | ((code >> (6 * i)) & 0x3f));
    }
  }

  // Appends the UTF-8 encoding of `code` (not a surrogate).
  static void append_utf8(char32_t code, std::string& out) {
    append_utf8(code, code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4, out);
  }

  // Appends bytes that are not well-formed UTF-8.
  void append_ill_formed(std::string& out) {
    switch (below(5)) {
      case 0:  // any byte
        out += static_cast<char>(bits());
        return;
      case 1: {  // overlong
        const auto length = static_cast<int>(between(2, 4));
        const char32_t limit = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        append_utf8(static_cast<char32_t>(below(limit)), length, out);
        return;
      }
      case 2:  // a surrogate
        append_utf8(static_cast<char32_t>(between(0xd800, 0xdfff)), 3, out);
        return;
      case 3:  // beyond U+10FFFF
        append_utf8(static_cast<char32_t>(between(0x110000, 0x1fffff)), 4, out);
        return;
      default: {  // a well-formed sequence cut short
        std::string sequence;
        append_utf8(static_cast<char32_t>(between(0x80, 0x10ffff)), sequence);
        if (sequence.size() == 3 && sequence[0] == '\xed') sequence[1] = '\x80';  // no surrogates
        const auto keep = between(1, static_cast<std::int64_t>(sequence.size()) - 1);
        out.append(sequence, 0, static_cast<std::size_t>(keep));
        return;
      }
    }
  }

  // A string of mixed characters; with `ill_formed`, sometimes ill-formed UTF-8 too.
  std::string a_string(bool ill_formed) {
    std::string s;
    for (auto n = below(4) == 0 ? between(20, 80) : between(0, 12); n > 0; --n) {
      const auto pick = below(100);
      if (pick < 45) {
        s += static_cast<char>(between(0x20, 0x7e));
      } else if (pick < 55) {
        s += static_cast<char>(between(0x00, 0x1f));
      } else if (pick < 58) {
        s += "\x7f\"\\"[below(3)];
      } else if (pick < 70) {
        append_utf8(static_cast<char32_t>(between(0x80, 0x7ff)), s);
      } else if (pick < 82) {
        char32_t code;
        do code = static_cast<char32_t>(between(0x800, 0xffff));
        while (code >= 0xd800 && code <= 0xdfff);
        append_utf8(code, s);
      } else if (pick < 94 || !ill_formed) {
        append_utf8(static_cast<char32_t>(between(0x10000, 0x10ffff)), s);
      } else {
        append_ill_formed(s);
      }
    }
    return s;
  }

  Value an_array(int depth) {
    Array array;
    for (auto n = below(6); n > 0; --n) array.push_back(any(depth + 1));
    return array;
  }

  // Keys are well-formed so that distinct keys stay distinct in Python.
  Value an_object(int depth) {
    Object object;
    std::set<std::string> keys;
    for (auto n = below(6); n > 0; --n) {
      std::string key = a_string(false);
      if (keys.insert(key).second) object.emplace_back(std::move(key), any(depth + 1));
    }
    return object;
  }

  // Rows held column by column: text columns and number columns (NaN and
  // infinities included).
  Value some_records() {
    std::vector<std::string> keys;
    std::set<std::string> seen;
    for (auto n = below(5); n > 0; --n) {
      std::string key = a_string(false);
      if (seen.insert(key).second) keys.push_back(std::move(key));
    }
    const auto rows = below(6);
    std::vector<Records::Column> columns;
    for (std::size_t c = 0; c < keys.size(); ++c) {
      if (below(2) == 0) {
        Records::Texts texts;
        for (auto i = rows; i > 0; --i) texts.push_back(a_string(true));
        columns.emplace_back(std::move(texts));
      } else {
        Records::Numbers numbers;
        for (auto i = rows; i > 0; --i) numbers.push_back(a_double().as_double());
        columns.emplace_back(std::move(numbers));
      }
    }
    return Records(std::move(keys), std::move(columns));
  }

  std::mt19937_64 engine_;
};

void append_hex(const void* data, std::size_t size, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
}

// The lossless description writer_diff_check.py rebuilds `value` from.
void describe(const Value& value, std::string& out) {
  switch (value.type()) {
    case Value::Type::Null:
      out += R"({"n": null})";
      return;
    case Value::Type::Bool:
      out += value.as_bool() ? R"({"b": true})" : R"({"b": false})";
      return;
    case Value::Type::Int:
      out += R"({"i": ")" + std::to_string(value.as_int()) + "\"}";
      return;
    case Value::Type::BigInt:
      out += R"({"i": ")" + value.as_bigint().text + "\"}";
      return;
    case Value::Type::Double: {
      std::uint64_t bits;
      const double d = value.as_double();
      std::memcpy(&bits, &d, sizeof bits);
      std::array<unsigned char, 8> big_endian;
      for (int i = 0; i < 8; ++i) big_endian[i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
      out += R"({"f": ")";
      append_hex(big_endian.data(), big_endian.size(), out);
      out += "\"}";
      return;
    }
    case Value::Type::String:
      out += R"({"s": ")";
      append_hex(value.as_string().data(), value.as_string().size(), out);
      out += "\"}";
      return;
    case Value::Type::Array: {
      out += R"({"a": [)";
      const char* separator = "";
      for (const Value& element : value.as_array()) {
        out += separator;
        separator = ", ";
        describe(element, out);
      }
      out += "]}";
      return;
    }
    case Value::Type::Records:  // described as the Array of its objects
      describe(Value(value.as_records().to_array()), out);
      return;
    case Value::Type::Object: {
      out += R"({"o": [)";
      const char* separator = "";
      for (const auto& [key, member] : value.as_object()) {
        out += separator;
        separator = ", ";
        out += "[\"";
        append_hex(key.data(), key.size(), out);
        out += "\", ";
        describe(member, out);
        out += "]";
      }
      out += "]}";
      return;
    }
  }
}

// Runs `command` through the shell; returns its exit code and its output.
std::pair<int, std::string> run(const std::string& command) {
  std::string output;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed: " + std::string(std::strerror(errno))};
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, n);
  }
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

TEST(Writer, MatchesPythonJsonDumps) {
  std::string path = (std::filesystem::temp_directory_path() / "writer_diff_XXXXXX").string();
  const int fd = mkstemp(path.data());
  ASSERT_NE(fd, -1) << "cannot create a file like " << path;
  FILE* file = fdopen(fd, "w");
  ASSERT_NE(file, nullptr);

  ValueGenerator generator(kSeed);
  std::string lines;
  for (int n = 0; n < kValues; ++n) {
    const Value value = generator.any();
    describe(value, lines);
    lines += '\n';
    const std::size_t start = lines.size();
    std::string check_refusal;
    try {
      check_writable(value);
    } catch (const SerializeError& e) {
      check_refusal = e.what();
    }
    std::string refusal;
    try {
      write(value, lines);
    } catch (const SerializeError& e) {
      refusal = e.what();
      lines.resize(start);  // drop the partial text
      lines += "!refused: " + refusal;
    }
    // The check refuses exactly what the writer refuses, with its message.
    ASSERT_EQ(check_refusal, refusal) << "value " << n;
    // The text is printable ASCII; anything else would also break the line
    // pairs, so it is shown as \xNN and left for the checker to report.
    if (!std::all_of(lines.begin() + start, lines.end(), printable)) {
      std::string shown;
      for (auto it = lines.begin() + start; it != lines.end(); ++it) {
        if (printable(*it)) {
          shown += *it;
        } else {
          const auto byte = static_cast<unsigned char>(*it);
          shown += "\\x";
          append_hex(&byte, 1, shown);
        }
      }
      lines.replace(start, std::string::npos, shown);
    }
    lines += '\n';
    if (lines.size() > (1 << 20) || n + 1 == kValues) {
      ASSERT_EQ(std::fwrite(lines.data(), 1, lines.size(), file), lines.size());
      lines.clear();
    }
  }
  ASSERT_EQ(std::fclose(file), 0);

  const char* python = std::getenv("PYTHON3");
  const std::string script = std::string(MDS_SOURCE_DIR) + "/tests/unit/json/writer_diff_check.py";
  const auto [code, output] = run(shell_quoted(python != nullptr ? python : "python3") + " " +
                                  shell_quoted(script) + " " + shell_quoted(path));
  EXPECT_EQ(code, 0) << "the check against python's json.dumps failed (values kept in " << path
                     << "):\n"
                     << output;
  if (code == 0) {
    std::cout << output;
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace mds::json
