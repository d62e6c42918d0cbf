// Decoding gzip bodies within a size limit: members, lying trailers, bombs
// and streams that are not gzip.
#include "net/gzip.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "gzip_of.h"

namespace mds::net {
namespace {

using testing::gzip_of;

// `packed` with its trailer's size field replaced.
std::string with_announced_size(std::string packed, unsigned size) {
  for (int i = 0; i < 4; ++i) packed[packed.size() - 4 + i] = static_cast<char>(size >> (8 * i));
  return packed;
}

// Text that does not compress to nothing: 200 KB of varied digits.
std::string varied(std::size_t bytes) {
  std::string text;
  for (unsigned i = 0; text.size() < bytes; ++i) text += std::to_string(i * 2654435761u) + ",";
  text.resize(bytes);
  return text;
}

TEST(Gunzip, DecodesWithinTheLimitAndRefusesTheRest) {
  const std::string json = R"({"chart":{"result":[{"close":[1.5,2.5]}]}})";
  const std::string big = varied(200 << 10);
  const std::string packed = gzip_of(json);
  std::string corrupt_crc = packed;
  corrupt_crc[corrupt_crc.size() - 8] ^= 1;
  const struct {
    const char* name;
    std::string in;
    std::size_t limit;
    Gunzip expect;
    std::string out;  // when kOk
  } cases[] = {
      {"one member", packed, 1 << 20, Gunzip::kOk, json},
      {"two members one after another", packed + gzip_of("tail"), 1 << 20, Gunzip::kOk,
       json + "tail"},
      {"nothing", "", 10, Gunzip::kOk, ""},
      {"exactly the limit", packed, json.size(), Gunzip::kOk, json},
      {"a trailer announcing too little", with_announced_size(gzip_of(big), 1), 1 << 20,
       Gunzip::kCorrupt, ""},
      {"a large body", gzip_of(big), 1 << 20, Gunzip::kOk, big},
      {"a trailer announcing 4 GB", with_announced_size(packed, 0xFFFFFFFFu), 1 << 20,
       Gunzip::kCorrupt, ""},
      {"one byte above the limit", packed, json.size() - 1, Gunzip::kTooLarge, ""},
      {"a bomb: 33 MB of zeros in 33 KB", gzip_of(std::string(33 << 20, '\0')), 32 << 20,
       Gunzip::kTooLarge, ""},
      {"plain JSON", json, 1 << 20, Gunzip::kCorrupt, ""},
      {"cut short", packed.substr(0, packed.size() / 2), 1 << 20, Gunzip::kCorrupt, ""},
      {"a wrong checksum", corrupt_crc, 1 << 20, Gunzip::kCorrupt, ""},
      {"bytes after the member", packed + "xyz", 1 << 20, Gunzip::kCorrupt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "left over";
    EXPECT_EQ(gunzip(c.in, c.limit, out), c.expect);
    EXPECT_LE(out.size(), c.limit);
    if (c.expect == Gunzip::kOk) {
      EXPECT_EQ(out, c.out);
    }
  }
}

}  // namespace
}  // namespace mds::net
