/*
 * Formats log lines and writes them to standard error or to a capture string. The Logger calls
 * meet in Write, which appends to the thread's open LineBatch, or else fills a scratch buffer that
 * goes to Emit at once. Verbosity, per-module levels and the sink live in one process-wide Global.
 * Configure and SetSinkForTesting take no lock, so they belong where no other thread is logging.
 */
#include "util/log.hpp"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/gofmt.hpp"

namespace orlan::log {
namespace {

// verbosity and discard are atomic because logging threads read them without a lock; write_mu
// keeps the output of different threads from mixing.
struct Global {
  std::atomic<int> verbosity{0};
  std::vector<std::pair<std::string, int>> vmodule;
  std::mutex write_mu;
  std::string* capture = nullptr;
  std::atomic<bool> discard{false};
  std::atomic<unsigned> generation{0};
};

Global& G() {
  static Global g;
  return g;
}

// Base name of a source file without its extension, as --vmodule matches it.
std::string_view ModuleName(std::string_view file) {
  // The directories go first so that a dot in one of them is not taken for the extension:
  // "a.b/log.cpp" gives "log".
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  if (auto dot = file.rfind('.'); dot != std::string_view::npos) file = file.substr(0, dot);
  return file;
}

std::string_view BaseName(std::string_view file) {
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return file;
}

// Null while this thread has no open batch, otherwise its BatchBuffer. Being per thread, it needs
// no lock.
thread_local std::string* batch = nullptr;

// Writes complete lines to the sink: the test capture or standard error.
void Emit(std::string_view text) {
  auto& g = G();
  if (g.discard.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(g.write_mu);
  if (g.capture != nullptr) {
    g.capture->append(text);
    return;
  }
  const char* p = text.data();
  size_t left = text.size();
  // write may take only part of the text, so the loop goes on after the bytes taken; an error
  // drops the rest.
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

void AppendField(std::string& line, std::string_view key, std::string_view value, bool quoted) {
  line += ' ';
  line += key;
  line += '=';
  if (quoted) {
    gofmt::QuoteTo(line, value);
  } else {
    line += value;
  }
}

void AppendField(std::string& line, const Field& f) { AppendField(line, f.key, f.value(), f.quoted); }

// The text of the logger's name and values as they follow the message.
std::string Suffix(std::string_view name, std::string_view values) {
  std::string out;
  if (!name.empty()) AppendField(out, "logger", name, true);
  out += values;
  return out;
}

// "I1215 03:19:58." for the current second, made again only when the second
// changes (per thread, so no lock is needed).
struct TimePrefix {
  // Differs from the current time, so the first line of each thread fills the text.
  time_t second = -1;
  char text[16] = {};
};

// " 4242 ": the process id as it follows the time on every line.
std::string_view PidText() {
  thread_local char pid_text[24] = {};
  thread_local size_t pid_len = 0;
  if (pid_len == 0) {
    auto r = std::to_chars(pid_text + 1, pid_text + sizeof pid_text - 1, static_cast<int>(getpid()));
    pid_text[0] = ' ';
    *r.ptr++ = ' ';
    pid_len = static_cast<size_t>(r.ptr - pid_text);
  }
  return {pid_text, pid_len};
}

// The severity and time that start a line, "I1215 03:19:58.123456", and the
// process id.
void AppendHeader(std::string& line, char severity) {
  thread_local TimePrefix cache;
  const std::string_view pid = PidText();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  if (tv.tv_sec != cache.second) {
    tm t{};
    gmtime_r(&tv.tv_sec, &t);
    fmt::format_to_n(cache.text, sizeof cache.text, "X{:02}{:02} {:02}:{:02}:{:02}.", t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
    cache.second = tv.tv_sec;
  }
  cache.text[0] = severity;
  // 15 characters: the severity, four date digits, a space, eight for the time and the dot.
  line.append(cache.text, 15);
  char micros[6];
  long us = static_cast<long>(tv.tv_usec);
  // Filled from the right so that leading zeros stay: 42 gives "000042".
  for (int i = 5; i >= 0; --i, us /= 10) micros[i] = static_cast<char>('0' + us % 10);
  line.append(micros, 6);
  line.append(pid);
}

}  // namespace

Field::Field(std::string_view k, long long v) : key(k), quoted(false), owned_(std::to_string(v)), owns_(true) {}
Field::Field(std::string_view k, unsigned long long v)
    : key(k), quoted(false), owned_(std::to_string(v)), owns_(true) {}

Field& Field::operator=(const Field& other) {
  key = other.key;
  quoted = other.quoted;
  view_ = other.view_;
  owned_ = other.owned_;
  owns_ = other.owns_;
  return *this;
}

void Configure(Settings settings) {
  G().verbosity.store(settings.verbosity);
  G().vmodule = std::move(settings.vmodule);
  G().generation.fetch_add(1);
}

unsigned ConfigGeneration() { return G().generation.load(); }

bool WidenPipe(int fd, std::size_t bytes) {
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now < 0) return false;  // not a pipe
  if (static_cast<std::size_t>(now) >= bytes) return true;
  // The kernel may round the size up and returns what it set, or -1 when it refuses, hence a
  // comparison rather than a test for equality.
  return ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes)) >= static_cast<int>(bytes);
}

bool ParseVModule(std::string_view text, std::vector<std::pair<std::string, int>>& out, std::string& error) {
  out.clear();
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      error = "expect comma-separated list of pattern=N";
      return false;
    }
    std::string_view num = item.substr(eq + 1);
    int level = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), level);
    // The level has to be used up to its last character, so "2x" fails, as does an empty, negative
    // or overflowing one.
    if (ec != std::errc() || ptr != num.data() + num.size() || level < 0) {
      error = "invalid verbosity level in " + std::string(item);
      return false;
    }
    out.emplace_back(std::string(item.substr(0, eq)), level);
  }
  return true;
}

void SetSinkForTesting(std::string* capture) { G().capture = capture; }

void SetDiscard(bool discard) { G().discard.store(discard); }

Logger Logger::WithName(std::string_view name) const {
  auto s = std::make_shared<State>(state_ ? *state_ : State{});
  // The stored suffix starts with the old name's part, so cutting off that length leaves the
  // values: for the name "a" the 11 characters of ` logger="a"` go. The new name is then joined on
  // with a dot, as in "a.b".
  const std::string values = state_ ? state_->suffix.substr(Suffix(state_->name, "").size()) : std::string();
  s->name = s->name.empty() ? std::string(name) : s->name + "." + std::string(name);
  s->suffix = Suffix(s->name, values);
  Logger l;
  l.state_ = std::move(s);
  return l;
}

// Works on a copy of the state, so the logger it is called on keeps its own fields. The text is
// made once here and reused by later lines.
Logger Logger::WithValues(std::initializer_list<Field> fields) const {
  auto s = std::make_shared<State>(state_ ? *state_ : State{});
  for (const auto& f : fields) AppendField(s->suffix, f);
  Logger l;
  l.state_ = std::move(s);
  return l;
}

bool Logger::Enabled(int level, std::source_location loc) const {
  if (level <= 0) return true;
  const auto& g = G();
  if (!g.vmodule.empty()) {
    const std::string module(ModuleName(loc.file_name()));
    for (const auto& [pattern, v] : g.vmodule) {
      // A pattern with a slash is matched against the whole path, where * also matches slashes
      // because fnmatch gets no flags.
      const bool has_path = pattern.find('/') != std::string::npos;
      const std::string subject = has_path ? std::string(loc.file_name()) : module;
      // The first match decides, even when stricter than the global verbosity: with "log=0" and
      // verbosity 4, level 2 from log.cpp is off.
      if (fnmatch(pattern.c_str(), subject.c_str(), 0) == 0) return level <= v;
    }
  }
  return level <= g.verbosity.load(std::memory_order_relaxed);
}

void Logger::Info(Msg msg, std::initializer_list<Field> fields) const { Write('I', msg, nullptr, fields); }

void Logger::InfoV(int level, Msg msg, std::initializer_list<Field> fields) const {
  if (Enabled(level, msg.loc)) Write('I', msg, nullptr, fields);
}

void Logger::Error(const orlan::Error& err, Msg msg, std::initializer_list<Field> fields) const {
  Write('E', msg, &err, fields);
}

void Logger::ErrorText(Msg msg, std::initializer_list<Field> fields) const { Write('E', msg, nullptr, fields); }

void Logger::Write(char severity, const Msg& msg, const orlan::Error* err, std::initializer_list<Field> fields) const {
  // Lines of a batch are formatted straight into it; others into a buffer of
  // the thread that is reused.
  thread_local std::string scratch;
  std::string& line = batch != nullptr ? *batch : scratch;
  // Only the scratch buffer is emptied; a batch still holds earlier lines.
  if (batch == nullptr) line.clear();
  AppendHeader(line, severity);
  line += BaseName(msg.loc.file_name());
  line += ':';
  char digits[12];
  auto r = std::to_chars(digits, digits + sizeof digits, msg.loc.line());
  line.append(digits, r.ptr);
  line += "] ";
  gofmt::QuoteTo(line, msg.text);
  if (err != nullptr) AppendField(line, "err", err->message(), true);
  if (state_) line += state_->suffix;
  for (const auto& f : fields) AppendField(line, f);
  line += '\n';
  if (batch == nullptr) Emit(line);
}

namespace {

// The lines of the batches of this thread, one batch after the other: its room
// is kept for the next request, unless a large request made it grow.
constexpr std::size_t kKeptBatchBytes = std::size_t{256} << 10;
std::string& BatchBuffer() {
  thread_local std::string lines;
  return lines;
}

}  // namespace

// Only the outermost batch of a thread sets the pointer; nested ones add to its lines and leave
// the final writing to it.
LineBatch::LineBatch() : outer_(batch == nullptr) {
  if (outer_) batch = &BatchBuffer();
}

// Also works from a nested batch: writes what the thread has gathered so far and leaves the batch
// open.
void LineBatch::WriteIfOver(std::size_t bytes) {
  if (batch == nullptr || batch->size() < bytes) return;
  Emit(*batch);
  batch->clear();
}

LineBatch::~LineBatch() {
  if (!outer_) return;
  std::string& lines = *batch;
  batch = nullptr;
  if (!lines.empty()) Emit(lines);
  lines.clear();
  // clear keeps the capacity, so swapping with an empty string is what gives the memory back.
  if (lines.capacity() > kKeptBatchBytes) std::string().swap(lines);
}

}  // namespace orlan::log
