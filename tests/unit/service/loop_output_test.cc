// Long response lines written in pieces as they are made: the same bytes as
// the whole line, the error line instead of part of a line, and a quiet end
// when the host stops reading halfway; any other failure to read or write
// is an exit status of 1 with its cause on standard error.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <limits>
#include <string>

#include "fake_market_data.h"
#include "json/writer.h"
#include "service/loop.h"

namespace mds::service {
namespace {

using testing::FakeMarketData;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A result of `rows` rows (some 2 MB for 50,000), the last close being `last`.
json::Value long_result(std::size_t rows, double last) {
  json::Records::Texts dates;
  json::Records::Numbers closes;
  for (std::size_t i = 0; i < rows; ++i) {
    dates.push_back("2024-01-02");
    closes.push_back(i + 1 == rows ? last : 100 + i / 8.0);
  }
  std::vector<json::Records::Column> columns;
  columns.emplace_back(std::move(dates));
  columns.emplace_back(std::move(closes));
  return json::Object{{"ticker", "AAPL"},
                      {"rows", json::Records({"date", "close"}, std::move(columns))}};
}

TEST(SuccessLine, PiecesMakeTheWholeLine) {
  const json::Value result = long_result(50'000, 1.5);
  std::string streamed;
  int pieces = 0;
  const json::Sink sink = [&](std::string_view piece) {
    streamed += piece;
    ++pieces;
  };
  const std::string rest = success_line(7, result, &sink);
  EXPECT_GT(pieces, 10);
  EXPECT_LT(rest.size(), 70'000u);
  EXPECT_EQ(streamed + rest, success_line(7, result));
  EXPECT_EQ(streamed.substr(0, 42), R"({"id": 7, "ok": true, "result": {"ticker":)");
}

TEST(SuccessLine, UnwritableLongResultIsOnlyTheErrorLine) {
  struct Case {
    json::Value id;
    double last;
    const char* line;
  };
  const Case cases[] = {
      {.id = 7,
       .last = kNaN,
       .line = R"({"id": 7, "ok": false, "error": "unserializable result: )"
               R"(Out of range float values are not JSON compliant: nan"})"},
      {.id = 7,
       .last = -kInf,
       .line = R"({"id": 7, "ok": false, "error": "unserializable result: )"
               R"(Out of range float values are not JSON compliant: -inf"})"},
      // An id without a JSON form cannot be echoed either.
      {.id = kInf,
       .last = 1.5,
       .line = R"({"id": null, "ok": false, "error": "unserializable result: )"
               R"(Out of range float values are not JSON compliant: inf"})"},
  };
  for (const Case& c : cases) {
    const json::Sink sink = [](std::string_view) { ADD_FAILURE() << "a piece was written"; };
    EXPECT_EQ(success_line(c.id, long_result(50'000, c.last), &sink), c.line);
  }
}

// A file holding `text`, positioned at its start.
std::FILE* file_with(const std::string& text) {
  std::FILE* file = std::tmpfile();
  std::fputs(text.c_str(), file);
  std::fflush(file);
  std::rewind(file);
  return file;
}

// A client whose one-symbol download has `rows` days.
std::unique_ptr<marketdata::MarketData> client_with_rows(std::size_t rows) {
  auto fake = std::make_unique<FakeMarketData>();
  marketdata::PriceTable table;
  table.columns.push_back({.label = {"Close"}, .values = {}});
  for (std::size_t i = 0; i < rows; ++i) {
    table.dates.push_back(i % 2 == 0 ? "2024-01-02" : "2024-01-03");
    table.columns[0].values.push_back(100 + i / 8.0);
  }
  fake->script_download("AAPL", table);
  return fake;
}

constexpr const char* kBulk = R"({"id":1,"method":"history_bulk","params":{"tickers":["AAPL"]}})";
constexpr const char* kNoSuch = R"({"id":2,"method":"nosuch"})";

TEST(Run, LongAnswerIsWrittenAsOneWholeLine) {
  std::FILE* in = file_with(std::string(kBulk) + "\n" + kNoSuch + "\n");
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(run(fileno(in), fileno(out), [] { return client_with_rows(50'000); }), 0);

  Responder responder([] { return client_with_rows(50'000); });
  const std::string expected = *responder.respond(kBulk) + "\n" + *responder.respond(kNoSuch) + "\n";
  ASSERT_GT(expected.size(), 2'000'000u);
  std::string written(expected.size() + 1, '\0');
  std::rewind(out);
  written.resize(std::fread(written.data(), 1, written.size(), out));
  EXPECT_TRUE(written == expected)
      << "written " << written.size() << " bytes, expected " << expected.size();
  std::fclose(in);
  std::fclose(out);
}

TEST(Run, HostGoneDuringALongAnswerEndsQuietly) {
  // Writes to a pipe without a reader then fail with EPIPE, as in the service.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  close(pipe_fds[0]);
  std::FILE* in = file_with(std::string(kBulk) + "\n" + kNoSuch + "\n");
  int setups = 0;
  EXPECT_EQ(run(fileno(in), pipe_fds[1],
                [&] {
                  ++setups;
                  return client_with_rows(50'000);
                }),
            0);
  EXPECT_EQ(setups, 1);
  close(pipe_fds[1]);
  std::fclose(in);
  std::signal(SIGPIPE, previous);
}

TEST(Run, FailedReadOrWriteIsStatusOneWithItsCause) {
  struct Case {
    const char* name;
    const char* input;   // a path opened for reading
    const char* output;  // a path opened for writing; nullptr for a closed descriptor
    int status;
    const char* error;  // what standard error holds
  };
  const Case cases[] = {
      {.name = "a full device",
       .input = nullptr,
       .output = "/dev/full",
       .status = 1,
       .error = "marketdata-service: cannot write the answers to standard output: "
                "No space left on device\n"},
      {.name = "no output open",
       .input = nullptr,
       .output = nullptr,
       .status = 1,
       .error = "marketdata-service: cannot write the answers to standard output: "
                "Bad file descriptor\n"},
      {.name = "a folder as input",
       .input = "/",
       .output = "/dev/null",
       .status = 1,
       .error = "marketdata-service: cannot read the requests from standard input: "
                "Is a directory\n"},
      {.name = "the end of the input", .input = nullptr, .output = "/dev/null", .status = 0, .error = ""},
  };
  for (const Case& c : cases) {
    std::FILE* requests = file_with(R"({"id":2,"method":"nosuch"})" "\n");
    const int in = c.input ? open(c.input, O_RDONLY | O_CLOEXEC) : fileno(requests);
    const int out = c.output ? open(c.output, O_WRONLY | O_CLOEXEC) : 1000;
    ASSERT_GE(in, 0) << c.name;
    ASSERT_GE(out, 0) << c.name;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run(in, out, [] { return std::make_unique<FakeMarketData>(); }), c.status) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.error) << c.name;
    if (c.input) close(in);
    if (c.output) close(out);
    std::fclose(requests);
  }
}

}  // namespace
}  // namespace mds::service
