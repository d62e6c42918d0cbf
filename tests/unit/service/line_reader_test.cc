// Request lines split from their descriptor: whole up to the limit, a longer
// one reported as too long and skipped to its end, wherever the reads cut it.
#include "service/line_reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"

namespace mds::service {
namespace {

constexpr const char* kTooLong = "<too long>";

// Every line up to the end of the input, a too-long one shown as kTooLong.
std::vector<std::string> lines_of(LineReader& reader) {
  std::vector<std::string> lines;
  while (const std::optional<Line> line = reader.next()) {
    lines.push_back(line->too_long ? kTooLong : std::string(line->text));
  }
  return lines;
}

// A pipe fed with `pieces` by a thread of its own, each piece written only
// once the reader has taken all before it, so that no read joins two pieces
// (a piece above the pipe's capacity still takes several reads).
class PipeFeed {
 public:
  explicit PipeFeed(std::vector<std::string> pieces) {
    EXPECT_EQ(pipe(fds_), 0);
    writer_ = std::thread([this, pieces = std::move(pieces)] {
      for (const std::string& piece : pieces) {
        wait_until_drained();
        EXPECT_TRUE(write_all(fds_[1], piece.data(), piece.size()));
      }
      close(fds_[1]);
    });
  }
  ~PipeFeed() {
    writer_.join();
    close(fds_[0]);
  }
  int fd() const { return fds_[0]; }

 private:
  // Waits until the pipe is empty; gives up after a few seconds, so that a
  // reader that stopped early fails its test instead of hanging it.
  void wait_until_drained() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int unread = 0;
    while (ioctl(fds_[0], FIONREAD, &unread) == 0 && unread > 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  int fds_[2] = {-1, -1};
  std::thread writer_;
};

TEST(LineReader, LinesAroundTheLimitWhereverTheReadsCutThem) {
  // A limit of 8 bytes; each piece arrives in a read of its own.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {.name = "at the limit", .pieces = {"12345678\nnext\n"}, .lines = {"12345678", "next"}},
      {.name = "at the limit across reads",
       .pieces = {"1234", "5678", "\nnext\n"},
       .lines = {"12345678", "next"}},
      {.name = "over, its end in the same read",
       .pieces = {"123456789\nnext\n"},
       .lines = {kTooLong, "next"}},
      {.name = "over inside a read, its end in a later one",
       .pieces = {"12345", "6789abc", "def\nnext\n"},
       .lines = {kTooLong, "next"}},
      {.name = "over by the first byte of a read",
       .pieces = {"12345678", "9", "\nnext\n"},
       .lines = {kTooLong, "next"}},
      {.name = "over across many reads",
       .pieces = {"123456789", "abcdefgh", "ijklmnop", "q", "\n", "next\n"},
       .lines = {kTooLong, "next"}},
      {.name = "the lines after its end in the same read",
       .pieces = {"123456789", "abc\nnext\n\nmore\n"},
       .lines = {kTooLong, "next", "", "more"}},
      {.name = "two in a row",
       .pieces = {"123456789\n123456789", "abc\nok\n"},
       .lines = {kTooLong, kTooLong, "ok"}},
      {.name = "last line without line feed", .pieces = {"first\n", "last"}, .lines = {"first", "last"}},
      {.name = "last line without line feed, over", .pieces = {"first\n123456789"}, .lines = {"first", kTooLong}},
      {.name = "last line without line feed, over across reads",
       .pieces = {"123456789", "abc"},
       .lines = {kTooLong}},
  };
  for (const Case& c : cases) {
    PipeFeed feed(c.pieces);
    LineReader reader(feed.fd(), 8);
    EXPECT_EQ(lines_of(reader), c.lines) << c.name;
  }
}

TEST(LineReader, SixteenMegabyteLimit) {
  const std::string at_limit(kMaxLine, 'a');
  std::FILE* file = std::tmpfile();
  for (const std::string& line : {at_limit, at_limit + "b", std::string("next")}) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
  }
  std::fflush(file);
  std::rewind(file);
  LineReader reader(fileno(file));
  const std::optional<Line> whole = reader.next();
  ASSERT_TRUE(whole && !whole->too_long);
  EXPECT_TRUE(whole->text == at_limit) << "a line of " << whole->text.size() << " bytes";
  const std::optional<Line> over = reader.next();
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->too_long);
  EXPECT_EQ(lines_of(reader), std::vector<std::string>{"next"});
  std::fclose(file);
}

TEST(LineReader, LineCutByAReadAfterALongLine) {
  // The buffer grown for the long line goes back to a block while holding the
  // start of the next line.
  PipeFeed feed({std::string(5 << 20, 'a') + "\npart", "ial\n"});
  LineReader reader(feed.fd());
  const std::optional<Line> long_line = reader.next();
  ASSERT_TRUE(long_line);
  EXPECT_EQ(long_line->text.size(), std::size_t{5} << 20);
  EXPECT_EQ(lines_of(reader), std::vector<std::string>{"partial"});
}

TEST(LineReader, FailedReadIsNoEndOfInput) {
  const int folder = open("/", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  LineReader reader(folder);
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(reader.error(), EISDIR);
  close(folder);

  PipeFeed feed({"line\n", "last"});
  LineReader ended(feed.fd());
  EXPECT_EQ(lines_of(ended), (std::vector<std::string>{"line", "last"}));
  EXPECT_EQ(ended.error(), 0);
}

TEST(LineReader, NonBlockingInputWaitsForItsLines) {
  // A host may hand over a non-blocking pipe: a read finding it empty is no
  // end of the input.
  PipeFeed feed({"one\n", "two\n"});
  ASSERT_EQ(fcntl(feed.fd(), F_SETFL, fcntl(feed.fd(), F_GETFL) | O_NONBLOCK), 0);
  LineReader reader(feed.fd());
  EXPECT_EQ(lines_of(reader), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(reader.error(), 0);
}

}  // namespace
}  // namespace mds::service
