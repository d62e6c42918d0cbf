// A gzip member of a text, as a server that compresses its answers sends it.
#pragma once

#include <libdeflate.h>

#include <memory>
#include <string>

namespace mds::testing {

inline std::string gzip_of(const std::string& text) {
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(
      libdeflate_alloc_compressor(6), libdeflate_free_compressor);
  std::string out(libdeflate_gzip_compress_bound(c.get(), text.size()), '\0');
  out.resize(libdeflate_gzip_compress(c.get(), text.data(), text.size(), out.data(), out.size()));
  return out;
}

}  // namespace mds::testing
