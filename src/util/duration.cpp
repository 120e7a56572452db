/*
 * Converts between signed nanosecond counts and text such as "1h30m0s". Parse reads left to right,
 * adding one number-and-unit term per pass to an unsigned total and applying the sign last. Format
 * goes the other way, peeling fraction, seconds, minutes and hours off the magnitude and putting
 * the sign in front. Both hold the magnitude unsigned because that of INT64_MIN does not fit an
 * int64_t.
 */
#include "util/duration.hpp"

#include <fmt/format.h>

#include "util/gofmt.hpp"

namespace orlan::duration {
namespace {

// 2^63, the magnitude of INT64_MIN. It is one more than a positive result may have, so Parse
// checks positive totals again at its end.
constexpr uint64_t kMaxMagnitude = uint64_t(1) << 63;

struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                          // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ULL * 1000000000}, {"h", 3600ULL * 1000000000},
};

Error Invalid(std::string_view orig) { return Error("time: invalid duration " + gofmt::Quote(orig)); }

// Writes v's decimal digits, trimming trailing zeros of the `prec` fraction digits.
std::string FormatFrac(uint64_t& v, int prec) {
  // Divides v by 10^prec in place, so the caller finds the whole part left in it. With v = 1500
  // and prec = 3 the two zeros are skipped, the 5 is kept, the result is ".5" and v ends as 1.
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  return frac;
}

}  // namespace

Result<int64_t> Parse(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the one number accepted without a unit.
  if (s == "0") return int64_t{0};
  if (s.empty()) return Fail(Invalid(orig));
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(Invalid(orig));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so v cannot wrap unnoticed; the flag stays set whatever later
      // digits do to v.
      if (v > (kMaxMagnitude) / 10) overflow = true;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) overflow = true;
      ++i;
    }
    if (overflow) return Fail(Invalid(orig));
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool stop = false;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
        if (!stop) {
          if (f > (INT64_MAX - 9) / 10) {
            stop = true;  // further digits cannot change the result
          } else {
            f = f * 10 + static_cast<uint64_t>(s[j] - '0');
            scale *= 10;
          }
        }
        ++j;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(Invalid(orig));
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return Fail(Error("time: missing unit in duration " + gofmt::Quote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const Unit* unit = nullptr;
    for (const auto& candidate : kUnits) {
      if (candidate.name == u) unit = &candidate;
    }
    if (unit == nullptr) {
      return Fail(Error("time: unknown unit " + gofmt::Quote(u) + " in duration " + gofmt::Quote(orig)));
    }
    if (v > kMaxMagnitude / unit->ns) return Fail(Invalid(orig));
    v *= unit->ns;
    if (f > 0) {
      // For "1.5s" f is 5 and scale is 10, so 5 * (1000000000 / 10) adds 500000000. Parts below a
      // nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->ns) / scale));
      if (v > kMaxMagnitude) return Fail(Invalid(orig));
    }
    total += v;
    if (total > kMaxMagnitude) return Fail(Invalid(orig));
  }
  // 2^63 has no positive int64_t to negate, so it is mapped to INT64_MIN directly.
  if (neg) return total == kMaxMagnitude ? INT64_MIN : -static_cast<int64_t>(total);
  if (total > static_cast<uint64_t>(INT64_MAX)) return Fail(Invalid(orig));
  return static_cast<int64_t>(total);
}

std::string Format(int64_t d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  // Adding 1 before negating keeps INT64_MIN in range.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  if (u < 1000000000ULL) {
    // Below one second: the largest fitting unit with a fraction.
    int prec = 0;
    std::string unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Must run before to_string(u), which needs u already reduced to whole units.
    std::string frac = FormatFrac(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = FormatFrac(u, 9);
    std::string secs = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      secs = std::to_string(u % 60) + "m" + secs;
      u /= 60;
      if (u > 0) secs = std::to_string(u) + "h" + secs;
    }
    out = secs;
  }
  return (neg ? "-" : "") + out;
}

}  // namespace orlan::duration
