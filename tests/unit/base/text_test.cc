// Text helpers: white space as Python sees it, character counts, splitting,
// dates.
#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mds {
namespace {

// The inputs are UTF-8 bytes, and a multi-byte space such as \xc2\xa0 has to go as a whole, while
// the two bytes of a lone \xc3\xa9 must stay. The literal before "B" is split because B is a hex
// digit and would otherwise be read as part of the \xa0 escape.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"Vanguard Index Trust 500 Index ", "Vanguard Index Trust 500 Index"},
      {"\xc2\xa0Nestl\xc3\xa9\xc2\xa0", "Nestl\xc3\xa9"},
      {"\xe3\x80\x80Toyota\xe2\x80\x83", "Toyota"},      // U+3000, U+2003
      {"A\xc2\xa0\xc2\xa0" "B", "A\xc2\xa0\xc2\xa0" "B"},  // inside stays
      {" \t\r\n", ""},
      {"\xc3\xa9", "\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.out) << c.in;
}

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAroundRequestLines) {
  EXPECT_EQ(trim_space(" \t{}\r\n"), "{}");
  EXPECT_EQ(trim_space("\xc2\xa0{}\xe3\x80\x80"), "{}");  // U+00A0 and U+3000
  EXPECT_EQ(trim_space("{\"a\":\"\xc3\xa9\"}"), "{\"a\":\"\xc3\xa9\"}");
  // U+2028, the line separator, counts as white space too, so nothing is left.
  EXPECT_EQ(trim_space(" \xe2\x80\xa8 "), "");
}

TEST(HasSpace, FindsWhiteSpaceAnywhere) {
  const struct {
    const char* in;
    bool space;
  } cases[] = {
      {"EURUSD=X", false},
      {"Nestl\xc3\xa9", false},
      {"BMW AG", true},
      {"A\xc2\xa0" "B", true},       // U+00A0
      {"\xe3\x80\x80" "A", true},     // U+3000 first
      {"A\xe2\x80\x83", true},       // U+2003 last
      {"\xe2\x80\x8b", false},       // U+200B (zero width) is not white space
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_space(c.in), c.space) << c.in;
}

// Counts code points, not bytes: the second-last text has nine bytes but three characters, and the
// last has four bytes but one.
TEST(CharCount, CountsCodePoints) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("AAPL"), 4u);
  EXPECT_EQ(char_count("\xc3\x98rsted"), 6u);           // Ø: two bytes
  EXPECT_EQ(char_count("\xe3\x83\x88\xe3\x83\xa8\xe3\x82\xbf"), 3u);  // three of three bytes
  EXPECT_EQ(char_count("\xf0\x9f\x93\x88"), 1u);          // U+1F4C8: four bytes
}

// The number of parts is the number of separators plus one, so an empty text gives one empty part
// rather than none.
TEST(Split, KeepsEmptyParts) {
  EXPECT_EQ(split("a&b", '&'), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(split("", '&'), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split("&a&", '&'), (std::vector<std::string_view>{"", "a", ""}));
}

// The leap-day cases cover the century rule: 2000 divides by 400 and has a 29 February, while 1900
// divides by 100 only and has none.
TEST(IsDate, CalendarDatesOnly) {
  for (const char* good : {"2024-02-29", "2000-02-29", "1927-12-30", "0001-01-01", "9999-12-31"}) {
    EXPECT_TRUE(is_date(good)) << good;
  }
  // Some of these have the right shape but name no real day, such as 31 April; others break the
  // YYYY-MM-DD shape itself. The trailing space shows that the input isn't trimmed first.
  for (const char* bad : {"2023-02-29", "1900-02-29", "2024-13-45", "2024-00-10", "2024-04-31",
                          "2024-1-15", "20240115", "01/02/2024", "2024-01-15 ", "", "abcd-ef-gh"}) {
    EXPECT_FALSE(is_date(bad)) << bad;
  }
}

}  // namespace
}  // namespace mds
