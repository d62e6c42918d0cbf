// Whole-buffer decoding of gzip bodies (libdeflate): the one content
// encoding the HTTP client asks Yahoo for.
//
// Thread safety: safe to call from any thread; each thread keeps its own
// decompressor.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mds::net {

enum class Gunzip {
  kOk,
  kTooLarge,  // the decoded body would exceed the limit
  kCorrupt,   // not a gzip stream, cut short, or failing its checksum
};

// Decodes the gzip stream `in` (one member or several one after another)
// into `out`, which never holds more than `limit` bytes. An empty `in`
// decodes to an empty body. On kTooLarge or kCorrupt `out` holds nothing
// useful. Throws std::bad_alloc when memory for `out` cannot be had.
Gunzip gunzip(std::string_view in, std::size_t limit, std::string& out);

}  // namespace mds::net
