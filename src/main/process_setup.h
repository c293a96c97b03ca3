// Process hygiene.
//
// Standard descriptors: when the launcher started the process with standard
// input, output or error closed, each closed one is opened on /dev/null before
// anything else runs (from the executable's pre-initialisation array, ahead
// of every library's and every static object's initialisation). Otherwise the
// first file or socket that the process opens would take descriptor 0, 1 or 2,
// and log lines written to standard output would land in it.
//
// setupProcess, first thing in main: SIGPIPE ignored (a client that hangs up
// must never end the service; termination signals keep their default), the
// soft limit on open files raised to the hard limit, and at most four malloc
// arenas. With a thread per connection the allocator would otherwise make up
// to eight arenas per CPU, each keeping freed memory up to its trim
// threshold: a few hundred clients left about 8 MB resident after they had
// gone, against 3 MB with four arenas. The request path allocates little, so
// the shared arenas cost no measurable time.
#pragma once

namespace app {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed.
void ensureStandardDescriptors();

void setupProcess();

}  // namespace app
