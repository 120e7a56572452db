// Tests on eight bytes at once, for scanning text for the few characters that
// need escaping. Each test is exact about whether any byte matches: borrows
// only spill into bytes above a matching one.
#pragma once

#include <cstdint>
#include <cstring>

namespace orlan::swar {

inline constexpr uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr uint64_t kHighs = 0x8080808080808080ULL;

inline uint64_t Load(const char* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// A byte below `n` (n at most 0x80).
inline bool AnyBelow(uint64_t x, unsigned char n) { return ((x - kOnes * n) & ~x & kHighs) != 0; }

// A byte equal to `c`.
inline bool AnyEqual(uint64_t x, unsigned char c) {
  const uint64_t v = x ^ (kOnes * c);
  return ((v - kOnes) & ~v & kHighs) != 0;
}

// A byte of 0x80 or above.
inline bool AnyHigh(uint64_t x) { return (x & kHighs) != 0; }

}  // namespace orlan::swar
