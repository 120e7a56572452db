/*
 * Turns SIGINT and SIGTERM into a stop token: the handler passes each signal through a pipe to a
 * detached thread, which requests the stop on the first byte and exits the process on the second.
 */
#include "cmd/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace orlan::cmd {
namespace {

// The handler only writes the signal number into a pipe; the watcher thread
// does the rest outside signal context.
int g_signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char byte = static_cast<char>(signo);
  [[maybe_unused]] auto n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

std::stop_token SetupSignalHandler() {
  static std::stop_source source;
  static std::once_flag once;
  std::call_once(once, [] {
    // The pipe must exist before sigaction, or an early signal would be written to descriptor -1.
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) std::abort();
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::thread([] {
      int received = 0;
      for (;;) {
        char byte = 0;
        const ssize_t n = ::read(g_signal_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (++received == 1) {
          source.request_stop();
        } else {
          std::_Exit(1);
        }
      }
    }).detach();
  });
  return source.get_token();
}

}  // namespace orlan::cmd
