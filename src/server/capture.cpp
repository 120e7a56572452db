/*
 * Copies request bodies into a bounded in-memory queue and has one background thread turn them
 * into files, deleting the oldest once the limits are passed. Open checks the directory, counts
 * the captures already there and then starts the thread; Captured wraps a hook so that each body
 * passes through Offer before it is served. The mutex guards the queue and its flags, while the
 * list of kept files has no lock because one thread at a time uses it.
 */
#include "server/capture.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

namespace orlan::server {
namespace {

std::string Errno() { return std::strerror(errno); }

// Files that fail this test are left out of the kept list, so Trim does not count or delete them.
bool IsCaptureName(std::string_view name) {
  return name.starts_with(RequestCapture::kPrefix) && name.ends_with(".json");
}

// "20261218T003012.123Z": UTC, to the millisecond, sorting as it reads.
std::string Stamp() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Zero padding keeps the width fixed, which makes text order match time order: 5042 ms after the
  // epoch ends in "000005.042Z".
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec, ms % 1000);
}

}  // namespace

RequestCapture::RequestCapture(std::string dir, const CaptureLimits& limits, log::Logger logger)
    : dir_(std::move(dir)), limits_(limits), logger_(std::move(logger)) {}

Result<std::unique_ptr<RequestCapture>> RequestCapture::Open(const std::string& dir, const CaptureLimits& limits,
                                                             log::Logger logger) {
  if (dir.empty()) return Fail("the capture directory is empty");
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(fmt::format("cannot make the capture directory {}: {}", dir, Errno()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(fmt::format("cannot read {}: {}", dir, Errno()));
  // mkdir also gives EEXIST when the path is an ordinary file, so the type is checked separately.
  if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a directory", dir));
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return Fail(fmt::format("cannot write to {}: {}", dir, Errno()));

  std::unique_ptr<RequestCapture> capture(new RequestCapture(dir, limits, std::move(logger)));
  // The files of earlier runs count towards the bounds.
  std::error_code ec;
  std::vector<Kept> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!IsCaptureName(name) || !entry.is_regular_file(ec)) continue;
    found.push_back({name, static_cast<std::uint64_t>(entry.file_size(ec))});
  }
  if (ec) return Fail(fmt::format("cannot list {}: {}", dir, ec.message()));
  // Directory iteration has no set order, and Trim deletes from the front, so sorting by name puts
  // the oldest first.
  std::sort(found.begin(), found.end(), [](const Kept& a, const Kept& b) { return a.name < b.name; });
  for (auto& k : found) {
    capture->kept_bytes_ += k.bytes;
    capture->kept_.push_back(std::move(k));
  }
  // Must come before the thread starts, since from then on the kept list belongs to the writer.
  capture->Trim();
  capture->writer_ = std::thread([c = capture.get()] { c->Run(); });
  return capture;
}

RequestCapture::~RequestCapture() {
  {
    // Set under the lock so that the writer cannot miss it between testing its condition and going
    // to sleep.
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void RequestCapture::Offer(std::string_view body) {
  {
    const std::lock_guard lock(mutex_);
    // A body larger than max_bytes would make Trim delete every file, itself included.
    if (body.size() > limits_.max_bytes || queued_bytes_ + body.size() > limits_.max_queued_bytes) {
      // Kept off the request path: a dropped capture is logged now and then, never waited for.
      if (dropped_++ % 100 == 0) {
        logger_.Info("request not captured: the capture queue is full or the body is over the bound",
                     {{"dropped", std::to_string(dropped_)}});
      }
      return;
    }
    queued_bytes_ += body.size();
    queue_.emplace_back(body);
  }
  wake_.notify_one();
}

void RequestCapture::Flush() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the last body may be popped but still being written.
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void RequestCapture::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and everything written
    std::string body = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= body.size();
    writing_ = true;
    // Unlocked during the disk write so that Offer does not wait for it; writing_ stays true to
    // hold Flush back.
    lock.unlock();
    Write(body);
    lock.lock();
    writing_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

void RequestCapture::Write(const std::string& body) {
  // A new name each time: O_EXCL refuses an existing file, O_NOFOLLOW a link.
  std::string name;
  int fd = -1;
  // A taken name is retried with the next sequence number; other errors end the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    name = fmt::format("{}{}-{:06}.json", kPrefix, Stamp(), sequence_++ % 1000000);
    fd = ::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    logger_.ErrorText("cannot write a captured request", {{"dir", dir_}, {"error", Errno()}});
    return;
  }
  // The mode stays 0600 whatever the umask.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  bool ok = true;
  // write may accept part of the body, so the loop goes on from the bytes done.
  while (done < body.size()) {
    const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    logger_.ErrorText("cannot write a captured request", {{"file", name}, {"error", Errno()}});
    ::unlink((dir_ + "/" + name).c_str());
    return;
  }
  kept_.push_back({name, body.size()});
  kept_bytes_ += body.size();
  Trim();
}

void RequestCapture::Trim() {
  while (!kept_.empty() && (kept_.size() > limits_.max_files || kept_bytes_ > limits_.max_bytes)) {
    const Kept& oldest = kept_.front();
    if (::unlink((dir_ + "/" + oldest.name).c_str()) != 0 && errno != ENOENT) {
      logger_.ErrorText("cannot remove an old captured request", {{"file", oldest.name}, {"error", Errno()}});
    }
    // Runs even when unlink failed, so the loop always ends, and before pop_front, which
    // invalidates the reference.
    kept_bytes_ -= oldest.bytes;
    kept_.pop_front();
  }
}

runtime::HookServe Captured(runtime::HookServe serve, RequestCapture* capture) {
  if (capture == nullptr) return serve;
  // The hook holds a bare pointer, so the capture must outlive it.
  serve.serve = [inner = std::move(serve.serve), capture](const Context& ctx, std::string_view body) {
    capture->Offer(body);
    return inner(ctx, body);
  };
  return serve;
}

}  // namespace orlan::server
