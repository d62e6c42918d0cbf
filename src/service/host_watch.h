// Noticing that the host has gone away: the reading end of the output closed.
#pragma once

namespace mds::service {

// Starts a thread that ends the process at once, with exit status 0 and no
// output, when nobody can read `out_fd` any more (a pipe whose reading end is
// closed, a socket or terminal that hung up). Work in progress, such as a bulk
// request waiting out Yahoo's throttling, is abandoned: its answer could never
// be delivered. A host that only closes the process's input still gets every
// answer. Outputs that cannot report a missing reader (files, /dev/null) are
// not watched.
void exit_when_output_closed(int out_fd);

}  // namespace mds::service
