/*
 * Checks which texts the JSON parser accepts and what values it makes of them. Most cases are
 * judged by a round trip: the text is parsed, written back and compared with the expected text, so
 * they depend on the writer's format as well. The other tests look at the parsed value directly,
 * where the written form would not show its type or range.
 */
#include "json/parser.h"

#include <gtest/gtest.h>

#include <cmath>

#include "json/writer.h"

namespace mds::json {
namespace {

struct ParseCase {
  const char* input;
  const char* written;  // the value written back; nullptr: not valid JSON
};

// The writer puts a space after commas and colons and escapes characters outside ASCII, so the
// expected texts differ from the input even where the value is the same. An integer -0 becomes 0,
// but -0.0 keeps its sign as a float.
TEST(Parser, ReadsAnyJsonAndRejectsTheRest) {
  const ParseCase cases[] = {
      {.input = R"({"id": 7, "method": "quote"})", .written = R"({"id": 7, "method": "quote"})"},
      {.input = R"({"b":1,"a":2})", .written = R"({"b": 1, "a": 2})"},  // key order kept
      {.input = R"({"a":1,"b":2,"a":3})", .written = R"({"a": 3, "b": 2})"},  // last value wins
      {.input = "[1, 1.0, -0, -0.0, 1e2, 1E-7]", .written = "[1, 1.0, 0, -0.0, 100.0, 1e-07]"},
      {.input = "12345678901234567890123", .written = "12345678901234567890123"},
      {.input = "-98765432109876543210", .written = "-98765432109876543210"},
      {.input = "18446744073709551615", .written = "18446744073709551615"},
      {.input = "9223372036854775807", .written = "9223372036854775807"},
      {.input = R"("caf\u00e9 \ud83d\ude00")", .written = R"("caf\u00e9 \ud83d\ude00")"},
      {.input = "\"\xc3\xa9\"", .written = R"("\u00e9")"},
      // A lone surrogate escape reads as U+FFFD; a pair and an escaped backslash stay as they are.
      {.input = R"({"id": "\ud800", "method": "nosuch"})",
       .written = R"({"id": "\ufffd", "method": "nosuch"})"},
      {.input = R"(["\udc00", "a\uDBFFb", "\ud800\ud800\udc00", "\ud83d\ude00\udfff"])",
       .written = R"(["\ufffd", "a\ufffdb", "\ufffd\ud800\udc00", "\ud83d\ude00\ufffd"])"},
      {.input = R"(["\\ud800", "\\\ud800", "\ud800\n"])",
       .written = R"(["\\ud800", "\\\ufffd", "\ufffd\n"])"},
      {.input = R"("\ud800\u12")", .written = nullptr},  // a broken escape is still refused
      {.input = "null", .written = "null"},
      {.input = "true", .written = "true"},
      {.input = R"({"a": {"b": [[], {}]}})", .written = R"({"a": {"b": [[], {}]}})"},
      {.input = "", .written = nullptr},
      {.input = "xx", .written = nullptr},
      {.input = "{\"a\":1", .written = nullptr},
      {.input = "{\"a\":1} {}", .written = nullptr},
      {.input = "{} x", .written = nullptr},
      {.input = "1 2", .written = nullptr},
      {.input = "1, 2", .written = nullptr},
      {.input = "1] , [2", .written = nullptr},
      {.input = "[01]", .written = nullptr},
      {.input = "NaN", .written = nullptr},
      {.input = "\"\xff\"", .written = nullptr},  // not UTF-8
      {.input = "'single'", .written = nullptr},
      {.input = "not json", .written = nullptr},
      {.input = "nul", .written = nullptr},
      {.input = "nullx", .written = nullptr},
      {.input = "[nul]", .written = nullptr},
      {.input = "{\"a\": tru}", .written = nullptr},
      {.input = "{\"a\": [1,]}", .written = nullptr},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    if (c.written == nullptr) {
      EXPECT_FALSE(v.has_value()) << c.input;
    } else {
      // ASSERT ends the whole test here, because reading an empty optional below would be
      // undefined; the EXPECT checks let the remaining cases run.
      ASSERT_TRUE(v.has_value()) << c.input;
      EXPECT_EQ(to_string(*v), c.written) << c.input;
    }
  }
}

// 3 and 3.0 are equal as numbers, so only the type tells them apart. The 23-digit integer does not
// fit 64 bits and becomes a BigInt.
TEST(Parser, KeepsIntegerAndFloatApart) {
  auto v = parse(R"([3, 3.0, 12345678901234567890123])");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->as_array()[0].is_int());
  EXPECT_TRUE(v->as_array()[1].is_double());
  EXPECT_EQ(v->as_array()[2].type(), Value::Type::BigInt);
}

TEST(Parser, NumberBeyondDoubleRangeIsInfinite) {
  auto v = parse(R"({"id": 1e999, "x": -1e400})");
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::isinf(v->find("id")->as_double()));
  EXPECT_LT(v->find("x")->as_double(), 0);
}

TEST(Parser, RefusesExtremeNestingWithoutCrashing) {
  // The brackets balance, so the text is well-formed JSON and only its depth of 100000 can be the
  // ground for refusing it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(parse(deep).has_value());
}

}  // namespace
}  // namespace mds::json
