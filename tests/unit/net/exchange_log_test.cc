// The exchange log's lines: a UTC time to the millisecond, the method, the
// address without user information, query or fragment, and what happened;
// appended to its file, and nothing at all when there is no log.
#include "net/exchange_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace mds::net {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The time of a line's "2025-12-06T05:46:40.123Z" stamp.
std::chrono::system_clock::time_point stamp_time(const std::string& line) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millis = 0;
  std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &year, &month, &day, &hour, &minute,
              &second, &millis);
  using namespace std::chrono;
  return sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} +
         seconds{second} + milliseconds{millis};
}

class ExchangeLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/mds-exchange-log-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(ExchangeLogFile, WritesTimeMethodShownAddressAndWhat) {
  const std::filesystem::path path = dir_ / "exchanges.log";
  const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  {
    ExchangeLog log(path.string());
    ASSERT_TRUE(log.enabled());
    log.write("GET", "https://query2.finance.yahoo.com/v8/finance/chart/AAPL?range=1d", "200 in 0.12 s");
  }
  const auto after = std::chrono::system_clock::now();
  const std::string text = read_file(path);
  const std::regex form(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z GET https://query2\.finance\.yahoo\.com/v8/finance/chart/AAPL 200 in 0\.12 s\n)");
  ASSERT_TRUE(std::regex_match(text, form)) << text;
  // The time is UTC: the moment of writing, not the local time of day.
  const auto written = stamp_time(text);
  EXPECT_GE(written, before) << text;
  EXPECT_LE(written, after) << text;
  // The log names what was asked for: only its owner reads it.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ExchangeLogFile, ShowsNeitherUserInformationNorQueryNorFragment) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"http://u:p@h:1/v8/finance/chart/A?crumb=x#f", "http://h:1/v8/finance/chart/A"},
      {"https://query1.finance.yahoo.com/v10/finance/quoteSummary/MSFT?modules=price&crumb=ab%2Fc",
       "https://query1.finance.yahoo.com/v10/finance/quoteSummary/MSFT"},
      {"http://alice:s3cret@127.0.0.1:8123/v1/test/getcrumb", "http://127.0.0.1:8123/v1/test/getcrumb"},
      {"https://finance.yahoo.com/quote/AAPL#consent", "https://finance.yahoo.com/quote/AAPL"},
      {"https://fc.yahoo.com/", "https://fc.yahoo.com/"},
      {"https://guce.yahoo.com/consent?sessionId=3_cc-session", "https://guce.yahoo.com/consent"},
  };
  const std::filesystem::path path = dir_ / "addresses.log";
  {
    ExchangeLog log(path.string());
    for (const auto& c : cases) log.write("POST", c.url, "sent again");
  }
  const std::vector<std::string> lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t method = line.find(' ');
    ASSERT_NE(method, std::string::npos) << line;
    EXPECT_EQ(line.substr(method + 1), std::string("POST ") + cases[i].shown + " sent again")
        << cases[i].url;
  }
}

TEST_F(ExchangeLogFile, AppendsToWhatTheFileHolds) {
  const std::filesystem::path path = dir_ / "exchanges.log";
  std::ofstream(path) << "kept line\n";
  for (const char* what : {"200", "429"}) {
    ExchangeLog log(path.string());
    log.write("GET", "http://h:1/a", what);
  }
  const std::vector<std::string> lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "kept line");
  EXPECT_TRUE(lines[1].ends_with(" GET http://h:1/a 200")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with(" GET http://h:1/a 429")) << lines[2];
}

TEST_F(ExchangeLogFile, NoTargetOrAnUnopenableFileMeansNoLog) {
  const std::string missing = (dir_ / "missing" / "exchanges.log").string();
  const struct {
    const char* name;
    std::string target;
    std::string problem;
  } cases[] = {
      {"empty", "", ""},
      {"missing folder", missing,
       "cannot open log file '" + missing + "': No such file or directory"},
      {"a folder", dir_.string(), "cannot open log file '" + dir_.string() + "': Is a directory"},
  };
  // Not on the standard error either, the log's other target.
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    ExchangeLog log(c.target);
    EXPECT_FALSE(log.enabled()) << c.name;
    EXPECT_EQ(log.problem(), c.problem) << c.name;
    log.write("GET", "http://h:1/a", "200");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// A FIFO that nobody reads would block the opening for good: it is no log.
TEST_F(ExchangeLogFile, AFifoWithoutAReaderIsNoLogAndDoesNotBlock) {
  const std::string fifo = (dir_ / "exchanges.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ExchangeLog log(fifo);
  EXPECT_FALSE(log.enabled());
  EXPECT_EQ(log.problem(), "cannot open log file '" + fifo + "': No such device or address");
}

}  // namespace
}  // namespace mds::net
