// A log message formatted in place: the text of `Info(Formatted("... {}", x))`
// is written into a buffer on the caller's stack (the heap only for a long
// message), not into a std::string made and freed for each line.
#pragma once

#include <fmt/format.h>

#include <iterator>
#include <string_view>
#include <utility>

#include "util/log.hpp"

namespace orlan::log {

class Formatted {
 public:
  template <class... Args>
  explicit Formatted(fmt::format_string<Args...> format, Args&&... args) {
    fmt::format_to(std::back_inserter(text_), format, std::forward<Args>(args)...);
  }
  Formatted(const Formatted&) = delete;
  Formatted& operator=(const Formatted&) = delete;

  operator std::string_view() const { return {text_.data(), text_.size()}; }  // NOLINT: read as its text

 private:
  fmt::basic_memory_buffer<char, 256> text_;
};

}  // namespace orlan::log
