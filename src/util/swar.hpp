// Scans for the few characters that need escaping when text is quoted: eight
// bytes at a time in a word, or sixteen at a time with SSE2 where the target
// has it (every x86-64). Each test is exact about whether any byte matches:
// borrows only spill into bytes above a matching one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Which characters end a plain run.
enum class Escapes {
  kJson,  // below 0x20, '"' and '\\'
  kGo,    // those, 0x7f and every byte from 0x80 (Go's quoting looks at them)
};

// A byte of the eight in `x` to escape.
template <Escapes kEscapes>
inline bool AnyEscaped(uint64_t x) {
  bool any = AnyBelow(x, 0x20) || AnyEqual(x, '"') || AnyEqual(x, '\\');
  if constexpr (kEscapes == Escapes::kGo) any = any || AnyHigh(x) || AnyEqual(x, 0x7f);
  return any;
}

template <Escapes kEscapes>
inline bool IsEscaped(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') return true;
  return kEscapes == Escapes::kGo && c >= 0x7f;
}

#if defined(__SSE2__)
// One bit per byte of `v`: set for the bytes to escape.
template <Escapes kEscapes>
inline unsigned EscapeMask(__m128i v) {
  // Saturating subtraction leaves zero exactly for the bytes up to 0x1f.
  __m128i hits = _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1f)), _mm_setzero_si128());
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  if constexpr (kEscapes == Escapes::kGo) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)));
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
  if constexpr (kEscapes == Escapes::kGo) mask |= static_cast<unsigned>(_mm_movemask_epi8(v));  // from 0x80
  return mask;
}

inline __m128i Load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// Copies the run at the start of p[0, n) that has no character to escape to
// `o`, which has room for n bytes, and returns its length. Sixteen bytes are
// copied before they are looked at, so a short run costs no call.
template <Escapes kEscapes>
inline std::size_t CopyPlainRun(char* o, const char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = Load16(p + i);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), v);
    if (const unsigned mask = EscapeMask<kEscapes>(v); mask != 0) return i + std::countr_zero(mask);
  }
  if (i < n && n >= 16) {
    // The last sixteen bytes, without the ones already looked at.
    const unsigned mask = EscapeMask<kEscapes>(Load16(p + n - 16)) >> (i - (n - 16));
    const std::size_t run = mask != 0 ? static_cast<std::size_t>(std::countr_zero(mask)) : n - i;
    std::memcpy(o + i, p + i, run);
    return i + run;
  }
#endif
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = Load(p + i);
    if (AnyEscaped<kEscapes>(x)) break;
    std::memcpy(o + i, &x, 8);
  }
  // Fewer than eight left after plain words: the last eight bytes, overlapping.
  if (i < n && i + 8 > n && n >= 8) {
    const uint64_t last = Load(p + n - 8);
    if (!AnyEscaped<kEscapes>(last)) {
      std::memcpy(o + n - 8, &last, 8);
      return n;
    }
  }
  for (; i < n && !IsEscaped<kEscapes>(static_cast<unsigned char>(p[i])); ++i) o[i] = p[i];
  return i;
}

}  // namespace orlan::swar
