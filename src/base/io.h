// Writing to file descriptors.
#pragma once

#include <cstddef>

namespace mds {

// Writes all `size` bytes of `data` to `fd`, retrying after interruptions
// (EINTR) and short writes. False when a write fails.
bool write_all(int fd, const char* data, std::size_t size) noexcept;

}  // namespace mds
