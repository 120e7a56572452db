// Durations in the text form of Kubernetes settings ("8m0s", "1h30m", "1.5s").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace orlan::duration {

// Nanoseconds. Parses an optional sign and one or more decimal numbers, each
// with an optional fraction and a unit ns, us (µs), ms, s, m or h.
Result<int64_t> Parse(std::string_view text);

// The canonical form: "0s", "1.5s", "8m0s", "1h30m0s", "500ms", "1.5µs".
std::string Format(int64_t nanoseconds);

inline constexpr int64_t kSecond = 1000000000;

}  // namespace orlan::duration
