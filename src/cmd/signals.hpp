// Interrupt and termination signals: the first one asks the program to stop
// (graceful shutdown), a second one ends the process at once with status 1.
#pragma once

#include <stop_token>

namespace orlan::cmd {

// Installs the handlers (once per process) and returns the token that the first
// SIGINT or SIGTERM stops. The signals are read on a thread of their own.
std::stop_token SetupSignalHandler();

}  // namespace orlan::cmd
