// A child process started with pipes to its standard input and output, for
// the tests and benchmarks that run a server or the service itself.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mds::testing {

struct PipedChild {
  pid_t pid = 0;
  int in = -1;   // the write end of the child's standard input
  int out = -1;  // the read end of the child's standard output
};

// Starts `argv` (argv[0] looked up in PATH unless it holds a '/') with the
// environment of this process, its standard error shared. Throws
// std::runtime_error when a pipe or the process cannot be made.
PipedChild spawn_with_pipes(const std::vector<std::string>& argv);

}  // namespace mds::testing
