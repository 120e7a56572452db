// A small structured, levelled logger writing klog-style text lines to standard
// error:  I1215 03:19:58.123456 4242 walker.cpp:42] "message" key="value"
// Verbosity (-v) and per-file verbosity (--vmodule) are process settings; check
// Enabled() before formatting anything costly for a verbose line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orlan {
class Error;
}

namespace orlan::log {

// One key/value pair of a log line. Texts are written quoted, numbers and
// booleans bare. A field only refers to the texts it is given (they outlive the
// logging call); a temporary std::string is moved into the field.
struct Field {
  Field(std::string_view k, std::string_view v) : key(k), quoted(true), view_(v) {}
  Field(std::string_view k, const std::string& v) : key(k), quoted(true), view_(v) {}
  Field(std::string_view k, std::string&& v) : key(k), quoted(true), owned_(std::move(v)), owns_(true) {}
  Field(std::string_view k, const char* v) : key(k), quoted(true), view_(v) {}
  Field(std::string_view k, bool v) : key(k), quoted(false), view_(v ? "true" : "false") {}
  Field(std::string_view k, int v) : Field(k, static_cast<long long>(v)) {}
  Field(std::string_view k, long v) : Field(k, static_cast<long long>(v)) {}
  Field(std::string_view k, long long v);
  Field(std::string_view k, unsigned long v) : Field(k, static_cast<unsigned long long>(v)) {}
  Field(std::string_view k, unsigned long long v);
  Field(const Field& other) { *this = other; }
  Field& operator=(const Field& other);

  std::string_view value() const { return owns_ ? std::string_view(owned_) : view_; }

  std::string_view key;
  bool quoted;

 private:
  std::string_view view_;
  std::string owned_;
  bool owns_ = false;
};

// A message with the place it is logged from (for the line header and --vmodule).
struct Msg {
  template <class S>
  Msg(const S& t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

// Process-wide settings. Set once at start-up, before any request is served.
struct Settings {
  int verbosity = 0;
  std::vector<std::pair<std::string, int>> vmodule;  // file pattern -> level
};
void Configure(Settings settings);
// Changes each time Configure is called: lines logged under one configuration
// may not be those of another.
unsigned ConfigGeneration();
// Where `fd` is a pipe (standard error under a container runtime), raises its
// capacity to `bytes`, so that a request's batch of lines does not block its
// handler on a reader that has not yet taken the previous batch. True when the
// pipe now holds at least `bytes`; false for anything else (a file, a
// terminal, a limit of the system), which is left as it is.
bool WidenPipe(int fd, std::size_t bytes);
inline constexpr std::size_t kStderrPipeBytes = 1 << 20;

// Parses "pattern=N,pattern=N"; returns false on a malformed list.
bool ParseVModule(std::string_view text, std::vector<std::pair<std::string, int>>& out, std::string& error);

// Where lines go; standard error unless a test captures them.
void SetSinkForTesting(std::string* capture);

// Drops every line instead of writing it (for commands whose result is their
// standard output and whose log is wanted only when asked for).
void SetDiscard(bool discard);

// While one lives, the lines logged on its thread are collected and written
// together when it ends: one write for all the lines of a request instead of
// one per line. Nested batches join the outer one.
class LineBatch {
 public:
  LineBatch();
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

  // Writes the lines the thread's batch holds once they pass `bytes`, so that a
  // long request does not keep all its lines in memory until it ends.
  static void WriteIfOver(std::size_t bytes);

 private:
  bool outer_;
};

class Logger {
 public:
  Logger() = default;

  Logger WithName(std::string_view name) const;
  Logger WithValues(std::initializer_list<Field> fields) const;

  // True when a line at this verbosity from this source file is written.
  bool Enabled(int level, std::source_location loc = std::source_location::current()) const;

  void Info(Msg msg, std::initializer_list<Field> fields = {}) const;
  void InfoV(int level, Msg msg, std::initializer_list<Field> fields = {}) const;
  void Error(const orlan::Error& err, Msg msg, std::initializer_list<Field> fields = {}) const;
  // An error-level line without an error value.
  void ErrorText(Msg msg, std::initializer_list<Field> fields = {}) const;

  // The text the logger's name and values add to each line.
  std::string_view ValuesText() const { return state_ ? std::string_view(state_->suffix) : std::string_view(); }

 private:
  void Write(char severity, const Msg& msg, const orlan::Error* err, std::initializer_list<Field> fields) const;
  // The name and the values of the logger, kept as their text on the line
  // (" logger=\"...\" key=value ..."), written once when the logger is made.
  struct State {
    std::string name;
    std::string suffix;
  };
  std::shared_ptr<const State> state_;
};

}  // namespace orlan::log
