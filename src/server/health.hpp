// Whether the extension server is ready for traffic, as the readiness probe
// reports it: set by the server as it starts, serves and stops; read by the
// probe listener from another thread.
#pragma once

#include <atomic>
#include <string_view>

namespace orlan::server {

class ServingState {
 public:
  void SetCertificateHeld(bool held) { certificate_.store(held, std::memory_order_release); }
  void SetListening(bool listening) { listening_.store(listening, std::memory_order_release); }
  void SetStopping() { stopping_.store(true, std::memory_order_release); }

  // Empty when ready; otherwise why not, in one line.
  std::string_view NotReadyReason() const {
    if (stopping_.load(std::memory_order_acquire)) return "shutting down";
    if (!certificate_.load(std::memory_order_acquire)) return "no serving certificate loaded";
    if (!listening_.load(std::memory_order_acquire)) return "webhook server not accepting connections yet";
    return {};
  }

 private:
  std::atomic<bool> certificate_{false};
  std::atomic<bool> listening_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace orlan::server
