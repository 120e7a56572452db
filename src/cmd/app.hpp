// The program's start-up: command line, logging, profiling listener, the
// extension server with its three handlers, and serving until a signal.
#pragma once

namespace orlan::cmd {

// Runs the extension. Returns the process exit status: 0 after a shutdown,
// 1 when start-up or serving fails, 2 for a bad command line (0 for --help).
int Main(int argc, char** argv);

}  // namespace orlan::cmd
