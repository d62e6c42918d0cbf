// Reading and writing file descriptors, and naming their errors.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace mds {

// Writes all `size` bytes of `data` to `fd`, retrying after interruptions
// (EINTR) and short writes, and waiting for room when a non-blocking `fd`
// has none (EAGAIN). False when a write fails, errno then saying why.
bool write_all(int fd, const char* data, std::size_t size) noexcept;

// Reads at most `size` bytes from `fd` into `data`, retrying after
// interruptions and waiting for input when a non-blocking `fd` has none.
// The bytes read, 0 at the end of the input, -1 when the read fails, errno
// then saying why.
ssize_t read_some(int fd, char* data, std::size_t size) noexcept;

// The text of an errno value ("No space left on device"); safe in any
// thread, unlike strerror.
std::string error_text(int error);

}  // namespace mds
