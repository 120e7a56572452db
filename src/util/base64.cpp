#include "util/base64.hpp"

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace orlan::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The base64 texts of all 4096 values of twelve bits: three bytes become two
// lookups instead of four.
constexpr auto kBase64Pairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  return t;
}();

#if defined(__x86_64__)
// Twelve bytes into sixteen characters per step with SSSE3, while sixteen can
// be read; advances `o` and returns how many bytes of `p` it took. The steps:
// spread each three bytes over four 32-bit lanes, cut the lanes into four
// six-bit values with two multiplies, then map each range of values to its
// characters with one table of offsets.
__attribute__((target("ssse3"))) std::size_t WriteSsse3(char*& o, const unsigned char* p, std::size_t n) {
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  // Offsets from a six-bit value to its character: A-Z +65, a-z +71, 0-9 -4,
  // '+' -19, '/' -16.
  const __m128i offsets = _mm_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, o += 16) {
    const __m128i in = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), spread);
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(hi, lo);
    // Table index: 0 for A-Z, 1 for a-z, 2-11 for digits, 12 '+', 13 '/'.
    const __m128i index =
        _mm_sub_epi8(_mm_subs_epu8(values, _mm_set1_epi8(51)), _mm_cmpgt_epi8(values, _mm_set1_epi8(25)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_add_epi8(values, _mm_shuffle_epi8(offsets, index)));
  }
  return i;
}

const bool kHasSsse3 = [] {
  __builtin_cpu_init();  // may run before the compiler's own start-up code
  return __builtin_cpu_supports("ssse3") != 0;
}();
#endif

// The value of each character of the alphabet, -1 for any other byte.
constexpr auto kValues = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

char* Write(char* o, std::string_view in) {
  const auto& pairs = kBase64Pairs;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
#if defined(__x86_64__)
  if (kHasSsse3) i = WriteSsse3(o, p, in.size());
#endif
  // Six bytes at a time, read as the top of one eight-byte word, while eight
  // can be read.
  for (; i + 8 <= in.size(); i += 6, o += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    if constexpr (std::endian::native == std::endian::little) w = std::byteswap(w);
    std::memcpy(o, pairs[w >> 52].data(), 2);
    std::memcpy(o + 2, pairs[(w >> 40) & 0xfff].data(), 2);
    std::memcpy(o + 4, pairs[(w >> 28) & 0xfff].data(), 2);
    std::memcpy(o + 6, pairs[(w >> 16) & 0xfff].data(), 2);
  }
  for (; i + 2 < in.size(); i += 3, o += 4) {
    const uint32_t n = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    std::memcpy(o, pairs[n >> 12].data(), 2);
    std::memcpy(o + 2, pairs[n & 0xfff].data(), 2);
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    const uint32_t n = (uint32_t(p[i]) << 16) | (two ? uint32_t(p[i + 1]) << 8 : 0);
    std::memcpy(o, pairs[n >> 12].data(), 2);
    o[2] = two ? pairs[n & 0xfff][0] : '=';
    o[3] = '=';
    o += 4;
  }
  return o;
}

void Append(std::string& out, std::string_view in) {
  const std::size_t start = out.size();
  out.resize(start + EncodedSize(in.size()));
  Write(out.data() + start, in);
}


std::string Encode(std::string_view in) {
  std::string out;
  Append(out, in);
  return out;
}

bool IsStandard(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  if (padding > 2) return false;
  for (char c : text.substr(0, text.size() - padding)) {
    if (kValues[static_cast<unsigned char>(c)] < 0) return false;
  }
  return true;
}

Result<std::string> Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("base64: length is not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=' ? (text[i + 2] == '=' ? 2 : 1) : 0) : 0;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int v = k >= 4 - static_cast<std::size_t>(pad) ? 0 : kValues[static_cast<unsigned char>(text[i + k])];
      if (v < 0) return Fail(fmt::format("base64: illegal data at input byte {}", i + k));
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    out += static_cast<char>((bits >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

}  // namespace orlan::base64
