// Decoding of Yahoo's symbol search answers: which entries count, how each
// match is read, and the answers that cannot be read; and the listing a
// chart's meta describes.
#include "yahoo/search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure_of.h"

namespace mds::yahoo {
namespace {

using marketdata::SearchMatch;
using testing::failure_of;

// Checks decode_search and listing_of by writing each result as one line of text and comparing it
// with the expected line. The shown overloads build on one another: an optional becomes quoted
// text or a bare null, so an absent field cannot pass for an empty one; a match joins its symbol
// and three such fields; a list gives one line per match. decoded() wraps an array of quotes in a
// whole search answer and returns those lines, while the failure test hands raw bodies to
// decode_search directly.
std::string shown(const std::optional<std::string>& text) { return text ? "'" + *text + "'" : "null"; }

// The order is symbol, name, type, exchange: a match with nothing but the symbol X reads "X null
// null null".
std::string shown(const SearchMatch& m) {
  return m.symbol + " " + shown(m.name) + " " + shown(m.type) + " " + shown(m.exchange);
}

std::vector<std::string> shown(const std::vector<SearchMatch>& matches) {
  std::vector<std::string> out;
  for (const SearchMatch& m : matches) out.push_back(shown(m));
  return out;
}

// The count stays 9 whatever the array holds, so the expected lines also show that the number of
// matches follows the array and not this field.
std::vector<std::string> decoded(const std::string& quotes, std::size_t limit = 10) {
  return shown(decode_search(R"({"count": 9, "quotes": )" + quotes + R"(, "news": []})", limit, "q"));
}

// Some rows also settle which field is read: "NASDAQ" comes from exchDisp and not from exchange,
// and "MUTUALFUND" from quoteType and not from typeDisp. The last row keeps its entry because the
// string "false" is not the boolean false.
TEST(DecodeSearch, ReadsEachMatch) {
  const struct {
    const char* entry;
    const char* match;  // nullptr: left out
  } cases[] = {
      {R"({"symbol": "AAPL", "shortname": "Apple", "longname": "Apple Inc.", "quoteType": "EQUITY",
           "typeDisp": "Equity", "exchange": "NMS", "exchDisp": "NASDAQ", "isYahooFinance": true})",
       "AAPL 'Apple Inc.' 'EQUITY' 'NASDAQ'"},
      // The short name stands in for a long name that is absent, null, empty or blank.
      {R"({"symbol": "GC=F", "shortname": "Gold Apr 25", "quoteType": "FUTURE"})", "GC=F 'Gold Apr 25' 'FUTURE' null"},
      {R"({"symbol": "X", "longname": null, "shortname": "Short"})", "X 'Short' null null"},
      {R"({"symbol": "X", "longname": "\u00a0 ", "shortname": " Short\u00a0"})", "X 'Short' null null"},
      {R"({"symbol": "X", "longname": "\u00a0Nestl\u00e9 S.A.\u00a0"})", "X 'Nestl\xc3\xa9 S.A.' null null"},
      {R"({"symbol": "X", "longname": "", "shortname": " "})", "X null null null"},
      // The quote type in upper case, whatever case Yahoo sends.
      {R"({"symbol": "X", "quoteType": "mutualfund", "typeDisp": "fund"})", "X null 'MUTUALFUND' null"},
      {R"({"symbol": "X", "quoteType": "Etf"})", "X null 'ETF' null"},
      {R"({"symbol": "X", "quoteType": 7, "exchDisp": null})", "X null null null"},
      // Entries that are not Yahoo Finance quotes, or have no symbol, are left out.
      {R"({"symbol": "X", "isYahooFinance": false})", nullptr},
      {R"({"index": "quotes", "name": "Apple", "isYahooFinance": false})", nullptr},
      {R"({"shortname": "No symbol"})", nullptr},
      {R"({"symbol": ""})", nullptr},
      {R"({"symbol": null})", nullptr},
      {R"("AAPL")", nullptr},
      {R"({"symbol": "X", "isYahooFinance": "false"})", "X null null null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::vector<std::string> matches = decoded(std::string("[") + c.entry + "]");
    // A row with nullptr expects an empty list and no failure: an entry that is left out does not
    // spoil the answer around it.
    EXPECT_EQ(matches, c.match ? std::vector<std::string>{c.match} : std::vector<std::string>{});
  }
}

TEST(DecodeSearch, KeepsYahoosOrderUpToTheLimit) {
  // B is the third entry but the second match. If the skipped entry counted, a limit of 2 would
  // give A alone.
  const std::string quotes =
      R"([{"symbol": "A"}, {"isYahooFinance": false}, {"symbol": "B"}, {"symbol": "C"}, {"symbol": "D"}])";
  EXPECT_EQ(decoded(quotes, 10),
            (std::vector<std::string>{"A null null null", "B null null null", "C null null null",
                                      "D null null null"}));
  // Left-out entries do not count toward the limit.
  EXPECT_EQ(decoded(quotes, 2), (std::vector<std::string>{"A null null null", "B null null null"}));
  // An empty array is a readable answer without matches, whereas an answer with no quotes array at
  // all is a failure in the next test.
  EXPECT_TRUE(decoded("[]").empty());
}

TEST(DecodeSearch, AnswersThatCannotBeReadFail) {
  const struct {
    const char* body;
    const char* text;
  } cases[] = {
      {"", "unreadable search reply from Yahoo Finance for 'q'"},
      {"<!DOCTYPE html><html>", "unreadable search reply from Yahoo Finance for 'q'"},
      {R"({"count": 0})", "unreadable search reply from Yahoo Finance for 'q'"},
      {R"({"count": 1, "quotes": {"symbol": "A"}})", "unreadable search reply from Yahoo Finance for 'q'"},
      {R"([{"symbol": "A"}])", "unreadable search reply from Yahoo Finance for 'q'"},
      {R"({"finance": {"result": null, "error": {"code": "Bad Request", "description": "Invalid Search Query"}}})",
       "Invalid Search Query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The result of decode_search is dropped, as only the Failure it raises matters here.
    const Failure failure = failure_of([&] { decode_search(c.body, 10, "q"); });
    // The kind is BadReply even in the last row, where Yahoo sends a well-formed error; that row
    // differs only in its message, which is Yahoo's description.
    EXPECT_EQ(failure.kind(), FailureKind::BadReply);
    EXPECT_EQ(failure.message(), c.text);
  }
}

// The first row prefers the long name and the full exchange name. In the second the long name is
// blank and the full exchange name is missing, so the short name, trimmed of its no-break space,
// and "NMS" take their place, and "equity" is put in upper case.
TEST(ListingOf, ReadsTheChartsMeta) {
  const struct {
    ChartMeta meta;
    const char* listing;
  } cases[] = {
      {{.instrument_type = "MUTUALFUND", .symbol = "0P0000XTS7", .long_name = "GS USD Liquid Reserve R Acc",
        .short_name = "Goldman Sachs US$ Liquid Reserv", .exchange_name = "PNK",
        .full_exchange_name = "OTC Markets OTCPK"},
       "0P0000XTS7 'GS USD Liquid Reserve R Acc' 'MUTUALFUND' 'OTC Markets OTCPK'"},
      {{.instrument_type = "equity", .long_name = " ", .short_name = "Short\xc2\xa0", .exchange_name = "NMS"},
       "asked 'Short' 'EQUITY' 'NMS'"},
      {{}, "asked null null null"},
  };
  // "asked" stands in for the symbol where the meta has none, as in the last two rows; the first
  // keeps its own.
  for (const auto& c : cases) EXPECT_EQ(shown(listing_of(c.meta, "asked")), c.listing);
}

}  // namespace
}  // namespace mds::yahoo
