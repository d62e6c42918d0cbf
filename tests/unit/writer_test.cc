// Tables of values and the exact text Python's json.dumps gives for them.
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace mds::json {
namespace {

// Pins the digits and the choice of notation. The text is the shortest that reads back to the same
// double. Fixed notation serves decimal exponents from -4 to 15 and ends whole numbers in ".0":
// 1e-4 gives 0.0001 and 9999999999999998.0 stays as it is. Outside that range the exponent has a
// sign and at least two digits, so 1e-5 gives 1e-05 and 1e16 gives 1e+16, without a ".0".
TEST(Writer, DoublesMatchPythonRepr) {
  struct Case {
    double value;
    std::string_view text;
  };
  // A literal is rounded to a double before it is written. Near 1234567890123456.7 doubles are
  // 0.25 apart, so the value held is 1234567890123456.75, and one decimal, .8, is enough to read
  // it back.
  const Case cases[] = {
      {.value = 0.0, .text = "0.0"},
      {.value = -0.0, .text = "-0.0"},
      {.value = 1.0, .text = "1.0"},
      {.value = 100.0, .text = "100.0"},
      {.value = -2.5, .text = "-2.5"},
      {.value = 0.1, .text = "0.1"},
      {.value = 1.0 / 3, .text = "0.3333333333333333"},
      {.value = 123456789.125, .text = "123456789.125"},
      // A float32 price widened to double, as chart data holds them.
      {.value = static_cast<double>(185.64f), .text = "185.63999938964844"},
      // The upper end of fixed notation.
      {.value = 9007199254740992.0, .text = "9007199254740992.0"},
      {.value = 1e15, .text = "1000000000000000.0"},
      {.value = 1234567890123456.7, .text = "1234567890123456.8"},
      {.value = 9999999999999998.0, .text = "9999999999999998.0"},
      {.value = 1e16, .text = "1e+16"},
      {.value = 1.5e16, .text = "1.5e+16"},
      {.value = 1.23456e22, .text = "1.23456e+22"},
      {.value = 1e23, .text = "1e+23"},
      {.value = 1e100, .text = "1e+100"},
      {.value = std::numeric_limits<double>::max(), .text = "1.7976931348623157e+308"},
      // The lower end of fixed notation.
      {.value = 1e-4, .text = "0.0001"},
      {.value = 0.00012345, .text = "0.00012345"},
      {.value = 9.999999999999999e-05, .text = "9.999999999999999e-05"},
      {.value = 1e-5, .text = "1e-05"},
      {.value = -1e-07, .text = "-1e-07"},
      // Normal and subnormal limits.
      {.value = std::numeric_limits<double>::min(), .text = "2.2250738585072014e-308"},
      {.value = 2.225073858507201e-308, .text = "2.225073858507201e-308"},
      {.value = std::numeric_limits<double>::denorm_min(), .text = "5e-324"},
      {.value = -std::numeric_limits<double>::denorm_min(), .text = "-5e-324"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_double(c.value, out);
    // Compared as text, since 0.0 and -0.0 are equal as numbers and a lost sign would go
    // unnoticed.
    EXPECT_EQ(out, c.text) << "for " << c.text;
  }
}

TEST(Writer, RefusesNonFiniteDoubles) {
  struct Case {
    double value;
    std::string_view message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The sign of a NaN is dropped from the message, while that of an infinity is kept.
  const Case cases[] = {
      {.value = nan, .message = "Out of range float values are not JSON compliant: nan"},
      {.value = -nan, .message = "Out of range float values are not JSON compliant: nan"},
      {.value = inf, .message = "Out of range float values are not JSON compliant: inf"},
      {.value = -inf, .message = "Out of range float values are not JSON compliant: -inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    try {
      // Nested, to show the refusal is not limited to a top-level value.
      write(Value(Array{1, Value(Object{{"x", c.value}})}), out);
      // Does not throw, so a value wrongly accepted is reported and the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const SerializeError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

// Covers both ends of the 64-bit range and BigInt digits beyond them, which must come out
// unchanged: -9223372036854775809 is one below the smallest int64, and 18446744073709551616 is 2
// to the 64th.
TEST(Writer, Integers) {
  struct Case {
    Value value;
    std::string_view text;
  };
  const Case cases[] = {
      {.value = 0, .text = "0"},
      {.value = -1, .text = "-1"},
      {.value = 1000000, .text = "1000000"},
      {.value = std::numeric_limits<std::int64_t>::max(), .text = "9223372036854775807"},
      {.value = std::numeric_limits<std::int64_t>::min(), .text = "-9223372036854775808"},
      {.value = BigInt{"18446744073709551616"}, .text = "18446744073709551616"},
      {.value = BigInt{"-9223372036854775809"}, .text = "-9223372036854775809"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.value), c.text) << "for " << c.text;
}

// The output is plain ASCII: characters outside the range from space to "~" become escapes, DEL
// included, while "/" stays as it is.
TEST(Writer, EscapesStringsLikePython) {
  struct Case {
    // In a literal, \x takes in all the hex digits after it, so the next character must not be
    // one; hence the "-" after \x7f.
    std::string_view utf8;
    std::string_view text;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL bytes; without it the text would end at the first and be empty.
  // For the pair, U+1F600 less 0x10000 is 0xF600: its upper ten bits, 0x3D, give d83d and its
  // lower ten, 0x200, give de00. In the ill-formed rows e2 82 is a valid start, so both bytes
  // share one replacement, but e0 cannot be followed by 80, so each byte there gets its own.
  const Case cases[] = {
      {.utf8 = "", .text = R"("")"},
      {.utf8 = "AAPL 2024-01-02 /~", .text = R"("AAPL 2024-01-02 /~")"},
      {.utf8 = "say \"hi\" \\o/", .text = R"("say \"hi\" \\o/")"},
      {.utf8 = "\n\r\t\b\f", .text = R"("\n\r\t\b\f")"},
      {.utf8 = "\x00\x01\x1f"sv, .text = R"("\u0000\u0001\u001f")"},
      {.utf8 = "a\x7f-", .text = R"("a\u007f-")"},
      {.utf8 = "caf\xc3\xa9", .text = R"("caf\u00e9")"},
      {.utf8 = "\xe2\x82\xac 5", .text = R"("\u20ac 5")"},
      {.utf8 = "\xef\xbf\xbf", .text = R"("\uffff")"},
      // Beyond the BMP: a surrogate pair.
      {.utf8 = "\xf0\x9f\x98\x80", .text = R"("\ud83d\ude00")"},
      {.utf8 = "\xf4\x8f\xbf\xbf", .text = R"("\udbff\udfff")"},
      // Ill-formed UTF-8: one U+FFFD per maximal ill-formed prefix, as Python
      // replaces them.
      {.utf8 = "\x80", .text = R"("\ufffd")"},
      {.utf8 = "\xff", .text = R"("\ufffd")"},
      {.utf8 = "\xe2\x82x", .text = R"("\ufffdx")"},
      {.utf8 = "a\xf0\x9f", .text = R"("a\ufffd")"},
      {.utf8 = "\xc0\xaf", .text = R"("\ufffd\ufffd")"},
      {.utf8 = "\xe0\x80\x80", .text = R"("\ufffd\ufffd\ufffd")"},
      {.utf8 = "\xed\xa0\x80", .text = R"("\ufffd\ufffd\ufffd")"},
      {.utf8 = "\xf4\x90\x80\x80", .text = R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_string(c.utf8, out);
    EXPECT_EQ(out, c.text) << "for " << c.text;
  }
}

// The separators are ", " and ": ", with a space, at every depth, and empty containers have
// nothing between their brackets. An integer and a double stay distinct: 1 beside 2.0.
TEST(Writer, Containers) {
  struct Case {
    Value value;
    std::string_view text;
  };
  const Case cases[] = {
      {.value = nullptr, .text = "null"},
      {.value = true, .text = "true"},
      {.value = false, .text = "false"},
      {.value = Array{}, .text = "[]"},
      {.value = Object{}, .text = "{}"},
      {.value = Array{Array{}, Object{}}, .text = "[[], {}]"},
      {.value = Array{1, 2.0, "x", nullptr}, .text = R"([1, 2.0, "x", null])"},
      // Members keep insertion order; keys are escaped like any string.
      {.value = Object{{"b", 1}, {"a", 2}}, .text = R"({"b": 1, "a": 2})"},
      {.value = Object{{"\n\xc3\xa9", Array{}}}, .text = R"({"\n\u00e9": []})"},
      {.value = Object{{"id", 1},
                       {"result", Object{{"rows", Array{Object{{"close", 1.5}}}},
                                         {"splits", Array{}}}}},
       .text = R"({"id": 1, "result": {"rows": [{"close": 1.5}], "splits": []}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.value), c.text) << "for " << c.text;
}

// The writers add to the end of the string and never clear it or put a separator between calls, so
// -7 directly follows the bracket. A caller reusing a string has to empty it first.
TEST(Writer, AppendsToExistingText) {
  std::string out = "prefix ";
  write(Value(Array{1, "a"}), out);
  write_int(-7, out);
  EXPECT_EQ(out, R"(prefix [1, "a"]-7)");
}

}  // namespace
}  // namespace mds::json
