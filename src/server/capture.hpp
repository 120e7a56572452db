// --capture-requests DIR: a debugging aid that keeps the bodies of the
// GeneratePatches requests the server receives as files in DIR, so that an
// operator can replay a real reconcile with `render --request FILE`. The
// bodies hold cluster variables, which may be secrets: the directory is made
// with mode 0700 and each file with 0600. Bounded: at most kMaxFiles files and
// kMaxBytes bytes (the files of earlier runs included), the oldest dropped.
// The request path only copies the body into a bounded queue; one thread of
// its own writes the files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api/runtime.hpp"
#include "util/error.hpp"
#include "util/log.hpp"

namespace orlan::server {

struct CaptureLimits {
  std::size_t max_files = 100;
  std::uint64_t max_bytes = std::uint64_t{256} << 20;
  // Bodies waiting for the writer; past this a capture is dropped (the request
  // is served as ever).
  std::size_t max_queued_bytes = std::size_t{64} << 20;
};

class RequestCapture {
 public:
  // Makes DIR (mode 0700) when it is missing and takes stock of the capture
  // files already in it; the error says why DIR cannot be used.
  static Result<std::unique_ptr<RequestCapture>> Open(const std::string& dir, const CaptureLimits& limits,
                                                      log::Logger logger);
  ~RequestCapture();  // writes what is queued, then stops the writer
  RequestCapture(const RequestCapture&) = delete;
  RequestCapture& operator=(const RequestCapture&) = delete;

  // Queues a copy of the body for writing; never blocks on the disk.
  void Offer(std::string_view body);
  // Waits until every body offered so far is written or dropped (tests).
  void Flush();

  // File names start with this and end with ".json"; they sort by arrival.
  static constexpr std::string_view kPrefix = "generate-patches-";

 private:
  struct Kept {
    std::string name;
    std::uint64_t bytes;
  };
  RequestCapture(std::string dir, const CaptureLimits& limits, log::Logger logger);
  void Run();
  void Write(const std::string& body);
  void Trim();

  const std::string dir_;
  const CaptureLimits limits_;
  const log::Logger logger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool stopping_ = false;
  std::uint64_t dropped_ = 0;
  // Writer thread only.
  std::deque<Kept> kept_;  // oldest first
  std::uint64_t kept_bytes_ = 0;
  std::uint64_t sequence_ = 0;
  std::thread writer_;
};

// The hook's serve function, offering each body to `capture` first (unchanged
// when capture is null).
runtime::HookServe Captured(runtime::HookServe serve, RequestCapture* capture);

}  // namespace orlan::server
