#include "net/gzip.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

namespace mds::net {
namespace {

// The smallest room tried for one member: below it a retry costs more than
// the memory saved.
constexpr std::size_t kMinRoom = std::size_t{64} << 10;

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const noexcept { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(
      libdeflate_alloc_decompressor());
  return d.get();
}

// The decoded size the gzip trailer announces (modulo 2^32) for the last
// member of `in`: for a single member whose decoded size is below 4 GB, the
// exact size of a valid stream.
std::size_t announced_size(std::string_view in) {
  if (in.size() < 18) return 0;  // shorter than a gzip header and trailer
  const auto* end = reinterpret_cast<const unsigned char*>(in.data() + in.size());
  return std::size_t{end[-4]} | std::size_t{end[-3]} << 8 | std::size_t{end[-2]} << 16 |
         std::size_t{end[-1]} << 24;
}

}  // namespace

Gunzip gunzip(std::string_view in, std::size_t limit, std::string& out) {
  out.clear();
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr) throw std::bad_alloc();  // libdeflate allocates with malloc
  // The trailer's size is a first guess only: it may lie, and then costs a
  // retry with more room, never more than the limit.
  std::size_t room = std::max(announced_size(in), kMinRoom);
  std::size_t written = 0;
  while (!in.empty()) {
    room = std::min(room, limit - written);
    out.resize(written + room);
    std::size_t in_used = 0, produced = 0;
    const libdeflate_result r = libdeflate_gzip_decompress_ex(
        d, in.data(), in.size(), out.data() + written, room, &in_used, &produced);
    if (r == LIBDEFLATE_INSUFFICIENT_SPACE) {
      // The member is decoded again from its start with twice the room.
      if (written + room == limit) return Gunzip::kTooLarge;
      room *= 2;
      continue;
    }
    if (r != LIBDEFLATE_SUCCESS) return Gunzip::kCorrupt;
    written += produced;
    in.remove_prefix(in_used);
  }
  out.resize(written);
  return Gunzip::kOk;
}

}  // namespace mds::net
