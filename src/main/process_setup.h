// Process hygiene applied first thing in main: SIGPIPE ignored (a client that
// hangs up must never end the service; termination signals keep their
// default), and the soft limit on open files raised to the hard limit.
#pragma once

namespace app {

void setupProcess();

}  // namespace app
