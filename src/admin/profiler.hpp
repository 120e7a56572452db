// The optional profiling listener: plain HTTP on its own thread, serving
// diagnostics under /debug/pprof/ (index, cmdline, a CPU profile in pprof
// format, symbol look-up; trace answers that it is not available).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/log.hpp"

namespace orlan::admin {

class ProfilerServer {
 public:
  // `address` is host:port ("localhost:6060", ":6060", "[::1]:6060");
  // `cmdline` is what /debug/pprof/cmdline answers.
  ProfilerServer(std::string address, std::vector<std::string> cmdline, log::Logger logger);
  ~ProfilerServer();  // stops the listener and joins its thread
  ProfilerServer(const ProfilerServer&) = delete;
  ProfilerServer& operator=(const ProfilerServer&) = delete;

  // Starts listening and serving on a thread of its own; does not wait. A
  // listener that fails logs "problem running profiler server" and ends.
  void Start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orlan::admin
