/*
 * Makes two pipes, starts the program on one end of each and hands the other two ends to the
 * caller, who must close them and wait for the process.
 */
#include "child_process.h"

#include <spawn.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace mds::testing {

PipedChild spawn_with_pipes(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::runtime_error("nothing to start");
  int in[2], out[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe failed");
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // A child still holding the write end of its own input would never read end of file there.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // posix_spawnp() wants pointers to writable strings, so they point into this copy, which must
  // outlive the call.
  std::vector<std::string> args = argv;
  std::vector<char*> pointers;
  for (std::string& a : args) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  PipedChild child;
  const int rc = posix_spawnp(&child.pid, args[0].c_str(), &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held out[1], reading child.out would not end when the child exits.
  close(in[0]);
  close(out[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  child.in = in[1];
  child.out = out[0];
  return child;
}

}  // namespace mds::testing
