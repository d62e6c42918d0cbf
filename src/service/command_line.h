// The service's face for people at a terminal: --version, --help and
// --check. Without arguments the process is the request loop and none of
// this runs.
#pragma once

#include <string>
#include <string_view>

namespace mds::service {

// The version (the build's project version), the libraries' versions and
// the User-Agent the client sends, one per line.
std::string version_text();

// Usage: the protocol, the methods, the options and the environment.
std::string help_text();

// Runs the option in argv[1] (argc > 1), writing its text on standard
// output; an unknown option or extra argument writes a hint on standard
// error. Returns the exit status: 0, 1 for a failed check, 2 for a usage
// error.
int command_line(int argc, const char* const* argv);

}  // namespace mds::service
