// The exchange log's lines: a UTC time to the millisecond, the method, the
// address without user information, query or fragment, and what happened;
// appended to its file (the user's own regular file, never through a link),
// nothing at all when there is no log, and never a wait for a stalled output.
#include "net/exchange_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"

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
  const testing::TempFolder folder_{"mds-exchange-log"};
  const std::filesystem::path dir_ = folder_.dir;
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

// Only the user's own regular file is written: a symbolic link (even to a
// file of the user's, even one whose target does not exist yet), a FIFO that
// has a reader and a device are refused, and so is a file of another user.
TEST_F(ExchangeLogFile, OnlyTheUsersOwnRegularFileIsUsed) {
  const std::filesystem::path target = dir_ / "target.log";
  std::ofstream(target) << "kept line\n";
  std::filesystem::create_symlink(target, dir_ / "link.log");
  std::filesystem::create_symlink(dir_ / "not-yet.log", dir_ / "dangling.log");
  const std::string fifo = (dir_ / "read.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::filesystem::path foreign = dir_ / "foreign.log";
  std::ofstream(foreign) << "kept line\n";
  const bool can_chown = ::chown(foreign.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0;
  const struct {
    std::string target;
    const char* reason;
  } cases[] = {
      {(dir_ / "link.log").string(), "a symbolic link"},
      {(dir_ / "dangling.log").string(), "a symbolic link"},
      {fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
      {foreign.string(), can_chown ? "owned by another user" : nullptr},
  };
  for (const auto& c : cases) {
    if (c.reason == nullptr) continue;  // only root can give a file away
    ExchangeLog log(c.target);
    EXPECT_FALSE(log.enabled()) << c.target;
    EXPECT_EQ(log.problem(), "cannot open log file '" + c.target + "': " + c.reason);
    log.write("GET", "http://h:1/a", "200");
  }
  ::close(reader);
  EXPECT_EQ(read_file(target), "kept line\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "not-yet.log"));
  EXPECT_EQ(read_file(foreign), "kept line\n");
}

// Standard error replaced by a pipe of one page that nobody reads until the
// test says so; restored at the end.
class StalledStderr : public ::testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end_ = ends[0];
    ASSERT_GT(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
    saved_ = ::dup(STDERR_FILENO);
    ASSERT_GE(saved_, 0);
    ASSERT_EQ(::dup2(ends[1], STDERR_FILENO), STDERR_FILENO);
    ::close(ends[1]);
  }
  void TearDown() override {
    restore_stderr();
    if (drain_.joinable()) drain_.join();
    ::close(read_end_);
  }

  // Puts the real standard error back. Whatever is still being written (by a
  // writer left stuck) then finds a reader until it is done, and after that
  // the pipe has no writer and a reading started ends.
  void restore_stderr() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  // Reads the pipe from now on; stops at its end, once `lines` lines have
  // come (0: no such limit), or after 10 s without a byte.
  void start_reading(std::size_t lines) {
    drain_ = std::thread([this, lines] {
      std::size_t seen = 0;
      char buffer[4096];
      pollfd in{.fd = read_end_, .events = POLLIN, .revents = 0};
      while ((lines == 0 || seen < lines) && ::poll(&in, 1, 10'000) == 1) {
        const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
        if (n <= 0) return;
        received_.append(buffer, static_cast<std::size_t>(n));
        seen += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
      }
    });
  }

  int read_end_ = -1;
  int saved_ = -1;
  std::thread drain_;
  std::string received_;  // written by drain_ until it is joined
};

// While nobody reads, writes return at once: the queue takes its 1,000
// lines, the pipe its page, and every line beyond is dropped and counted.
// Once the pipe is read, every line that was not counted arrives whole and
// in order.
TEST_F(StalledStderr, AFullQueueDropsAndCountsWithoutWaiting) {
  constexpr std::size_t kLines = 3000;
  const std::string what(80, 'x');  // about a hundred bytes a line
  std::uint64_t dropped = 0;
  {
    ExchangeLog log("stderr");
    ASSERT_TRUE(log.enabled());
    for (std::size_t i = 0; i < kLines; ++i) {
      log.write("GET", "http://h:1/a/" + std::to_string(i), what);
    }
    dropped = log.lines_dropped();
    // At most one page of lines is in the pipe, one in the writer's hands.
    const std::size_t line_size = 100;
    EXPECT_GE(dropped, kLines - ExchangeLog::kMaxQueuedLines - 1 - 4096 / line_size);
    EXPECT_LE(dropped, kLines - ExchangeLog::kMaxQueuedLines);
    start_reading(kLines - dropped);
    drain_.join();
    EXPECT_EQ(log.lines_dropped(), dropped);
  }
  const std::vector<std::string> lines = lines_of(received_);
  ASSERT_EQ(lines.size(), kLines - dropped);
  // The first lines all arrive; those dropped are the newest ones at the time.
  std::size_t previous = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string prefix = " GET http://h:1/a/";
    const std::size_t at = lines[i].find(prefix);
    ASSERT_NE(at, std::string::npos) << lines[i];
    const std::size_t number = std::stoul(lines[i].substr(at + prefix.size()));
    if (i < ExchangeLog::kMaxQueuedLines) {
      EXPECT_EQ(number, i);
    }
    if (i > 0) {
      EXPECT_GT(number, previous);
    }
    previous = number;
    EXPECT_TRUE(lines[i].ends_with(" " + what)) << lines[i];
  }
}

// The end of the log does not wait for an output that takes nothing: the
// writer, stuck in its write, is left behind (what is still queued is
// dropped), and the process can end.
TEST_F(StalledStderr, TheEndDoesNotWaitForAStalledOutput) {
  {
    ExchangeLog log("stderr");
    for (int i = 0; i < 200; ++i) log.write("GET", "http://h:1/a", std::string(80, 'x'));
  }
  // Reading now lets the stuck write finish; nothing more is written then:
  // what comes is the page the pipe held and the one line being written.
  start_reading(0);
  restore_stderr();
  drain_.join();
  EXPECT_LE(lines_of(received_).size(), 4096 / 100 + 1);
  EXPECT_TRUE(received_.ends_with('\n'));
}

}  // namespace
}  // namespace mds::net
