// Tables of values and the exact text Python's json.dumps gives for them.
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mds::json {
namespace {

TEST(Writer, DoublesMatchPythonRepr) {
  struct Case {
    double value;
    std::string_view text;
  };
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
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const SerializeError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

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

TEST(Writer, EscapesStringsLikePython) {
  struct Case {
    std::string_view utf8;
    std::string_view text;
  };
  using namespace std::string_view_literals;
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

TEST(Writer, RecordsAsTheArrayOfTheirObjects) {
  using Texts = Records::Texts;
  using Numbers = Records::Numbers;
  struct Case {
    Records records;
    std::string_view text;
  };
  const Case cases[] = {
      {.records = Records(), .text = "[]"},
      {.records = Records({"date", "close"}, {Texts{}, Numbers{}}), .text = "[]"},
      {.records = Records({"date", "close", "adjClose"},
                          {Texts{"2024-01-02", "2024-01-03"}, Numbers{190, 185.5},
                           Numbers{189.5, static_cast<double>(185.64f)}}),
       .text = R"([{"date": "2024-01-02", "close": 190.0, "adjClose": 189.5}, )"
               R"({"date": "2024-01-03", "close": 185.5, "adjClose": 185.63999938964844}])"},
      // Every float layout, and negative zero.
      {.records = Records({"x"}, {Numbers{1e-05, 0.0001, 1.5e16, 1e15, -0.0}}),
       .text = R"([{"x": 1e-05}, {"x": 0.0001}, {"x": 1.5e+16}, {"x": 1000000000000000.0}, )"
               R"({"x": -0.0}])"},
      // Keys and texts are escaped like any string.
      {.records = Records({"\n\xc3\xa9", "s"}, {Numbers{1}, Texts{"say \"hi\" caf\xc3\xa9\x01"}}),
       .text = R"([{"\n\u00e9": 1.0, "s": "say \"hi\" caf\u00e9\u0001"}])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_string(c.records), c.text);
    EXPECT_EQ(to_string(c.records.to_array()), c.text);
  }
  // Keys and texts longer than the row buffer; a row of many columns.
  const std::string long_key(300, 'k'), long_text(100, 't');
  std::vector<std::string> keys;
  std::vector<Records::Column> columns;
  for (int k = 0; k < 40; ++k) {
    keys.push_back(k == 7 ? long_key : "key" + std::to_string(k));
    if (k % 2 == 0) {
      columns.emplace_back(Numbers{1.0 / (k + 1), -1e300});
    } else {
      columns.emplace_back(Texts{k == 9 ? long_text : "a\tb", ""});
    }
  }
  const Records wide(keys, columns);
  EXPECT_EQ(to_string(wide), to_string(wide.to_array()));
}

TEST(Writer, RefusesRecordsAtTheirFirstNonFiniteNumberInRowOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    Records records;
    std::string_view refused;  // empty: written
  };
  const Case cases[] = {
      {.records = Records({"a", "b"}, {Records::Numbers{1, nan}, Records::Numbers{inf, 2}}),
       .refused = "inf"},
      {.records = Records({"a", "b"}, {Records::Numbers{1, 2, -inf}, Records::Numbers{1, nan, 3}}),
       .refused = "nan"},
      {.records = Records({"t", "b"}, {Records::Texts{"x", "y"}, Records::Numbers{1, -inf}}),
       .refused = "-inf"},
      {.records = Records({"t"}, {Records::Texts{"nan"}}), .refused = ""},
  };
  const std::string prefix = "Out of range float values are not JSON compliant: ";
  for (const Case& c : cases) {
    const Value value(Array{Object{{"rows", c.records}}});
    std::string written, checked;
    try {
      to_string(value);
    } catch (const SerializeError& e) {
      written = e.what();
    }
    try {
      check_writable(value);
    } catch (const SerializeError& e) {
      checked = e.what();
    }
    const std::string expected = c.refused.empty() ? "" : prefix + std::string(c.refused);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(checked, expected);
  }
}

TEST(Records, NeedOneColumnOfOneLengthPerKey) {
  EXPECT_THROW(Records({"a", "b"}, {Records::Numbers{1}}), std::invalid_argument);
  EXPECT_THROW(Records({"a", "b"}, {Records::Numbers{1}, Records::Texts{"x", "y"}}),
               std::invalid_argument);
  const Records ok({"a", "b"}, {Records::Numbers{1, 2}, Records::Texts{"x", "y"}});
  EXPECT_EQ(ok.size(), 2u);
}

TEST(Records, EqualTheArrayOfTheirObjects) {
  const Records records({"date", "close"}, {Records::Texts{"2024-01-02"}, Records::Numbers{1.5}});
  const Array array{Object{{"date", "2024-01-02"}, {"close", 1.5}}};
  EXPECT_EQ(Value(records), Value(array));
  EXPECT_EQ(Value(array), Value(records));
  EXPECT_EQ(Value(records), Value(records));
  EXPECT_EQ(Value(Records()), Value(Array{}));
  EXPECT_NE(Value(records), Value(Array{Object{{"date", "2024-01-02"}, {"close", 2.5}}}));
  EXPECT_NE(Value(records), Value(Object{{"date", "2024-01-02"}, {"close", 1.5}}));
  EXPECT_NE(Value(records), Value(Records()));
}

TEST(Writer, ChunkedPiecesMakeTheSameText) {
  Records::Texts dates;
  Records::Numbers closes;
  for (int i = 0; i < 1000; ++i) {
    dates.push_back("2024-01-" + std::to_string(10 + i % 20));
    closes.push_back(100 + i / 8.0);
  }
  const Value rows = Records({"date", "close"}, {dates, closes});
  const Value values[] = {
      Object{{"ticker", "AAPL"}, {"rows", rows}, {"splits", Array{}}},
      Object{{"results", Object{{"A", rows}, {"B", Object{{"rows", rows}}}}}},
      Value(Array{1, "x", Array{Object{{"k", 2.5}}}}),
      Value(3.0),
  };
  for (const Value& value : values) {
    const std::string whole = to_string(value);
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{100}, std::size_t{4096}, whole.size() + 1}) {
      std::vector<std::string> pieces;
      std::string rest = "{";
      write_chunked(value, rest, chunk,
                    [&](std::string_view piece) { pieces.emplace_back(piece); });
      std::string joined;
      for (const std::string& piece : pieces) {
        EXPECT_GE(piece.size(), chunk);
        // No more than one element (a row here) beyond the chunk size.
        EXPECT_LT(piece.size(), chunk + 64);
        joined += piece;
      }
      EXPECT_EQ(joined + rest, "{" + whole) << "chunk " << chunk;
      if (chunk > whole.size()) {
        EXPECT_TRUE(pieces.empty());
      }
    }
  }
}

TEST(Writer, AppendsToExistingText) {
  std::string out = "prefix ";
  write(Value(Array{1, "a"}), out);
  write(Value(-7), out);
  EXPECT_EQ(out, R"(prefix [1, "a"]-7)");
}

}  // namespace
}  // namespace mds::json
