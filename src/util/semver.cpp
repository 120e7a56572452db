/*
 * Reads version texts in three ways and orders the results. Parse is strict and gives a reason
 * when it fails; ParseTolerant only rewrites its text towards the strict form and lets Parse judge
 * it; ParseKube is a separate reader that answers with a bare bool. All of them produce a Version,
 * and CompareKube ends in the same Compare as the other forms. That ordering relies on the parsers
 * having refused leading zeroes in numeric pre-release identifiers.
 */
#include "util/semver.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "util/gofmt.hpp"

namespace orlan::semver {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnumHyphen(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
// True for an empty text as well, so callers that need a digit must test for emptiness themselves.
bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }
bool AllAlnumHyphen(std::string_view s) { return std::all_of(s.begin(), s.end(), IsAlnumHyphen); }
// A lone "0" is allowed; "01" and "00" are not.
bool LeadingZero(std::string_view s) { return s.size() > 1 && s[0] == '0'; }

// Keeps empty pieces: "a..b" gives three and an empty text gives one empty piece. The parsers
// depend on this to notice a missing identifier, as in "1.2.3-".
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

Result<uint64_t> ParseNumber(std::string_view s, std::string_view what, std::string_view upper) {
  if (!AllDigits(s)) return Fail(fmt::format("Invalid character(s) found in {} number {}", what, gofmt::Quote(s)));
  if (LeadingZero(s)) return Fail(fmt::format("{} number must not contain leading zeroes {}", upper, gofmt::Quote(s)));
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An empty text passes both checks above and is caught here as "invalid syntax";
  // 18446744073709551616, one past the 64-bit limit, gives "value out of range".
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Fail(fmt::format("strconv.ParseUint: parsing {}: {}", gofmt::Quote(s), why));
  }
  return v;
}

int CompareIdentifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A version without pre-release ranks above one with.
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = !a[i].empty() && AllDigits(a[i]);
    const bool bn = !b[i].empty() && AllDigits(b[i]);
    if (an && bn) {
      // Digits are compared as text, so their length cannot overflow a number. Without leading
      // zeroes the longer one is larger: "9" against "10" is decided by size 1 < 2, and equal
      // lengths fall through to plain text order.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (an != bn) {
      // A numeric identifier ranks below an alphanumeric one, so 1.0.0-1 comes before 1.0.0-alpha.
      return an ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list ranks higher: alpha comes before alpha.1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string Version::String() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  for (size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

Result<Version> Parse(std::string_view text) {
  if (text.empty()) return Fail("Version string empty");
  // Only the first two dots separate numbers; later ones belong to the pre-release or build
  // identifiers and stay in the rest.
  auto first = text.find('.');
  auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return Fail("No Major.Minor.Patch elements found");
  Version v;
  auto major = ParseNumber(text.substr(0, first), "major", "Major");
  if (!major) return Fail(major.error());
  auto minor = ParseNumber(text.substr(first + 1, second - first - 1), "minor", "Minor");
  if (!minor) return Fail(minor.error());
  v.major = *major;
  v.minor = *minor;
  std::string_view rest = text.substr(second + 1);
  // The build part is cut off before the dash is looked for, because build identifiers may contain
  // hyphens: in "1.2.3+a-b" the "-b" must not be taken for a pre-release.
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = Split(rest.substr(plus + 1), '.');
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre = Split(rest.substr(dash + 1), '.');
    rest = rest.substr(0, dash);
  }
  auto patch = ParseNumber(rest, "patch", "Patch");
  if (!patch) return Fail(patch.error());
  v.patch = *patch;
  // Identifiers are checked only after all three numbers, so a bad patch number is the error
  // reported when both are wrong.
  for (const auto& p : v.pre) {
    if (p.empty()) return Fail("Prerelease is empty");
    if (AllDigits(p)) {
      if (LeadingZero(p)) {
        return Fail(fmt::format("Numeric PreRelease version must not contain leading zeroes {}", gofmt::Quote(p)));
      }
    } else if (!AllAlnumHyphen(p)) {
      return Fail(fmt::format("Invalid character(s) found in prerelease {}", gofmt::Quote(p)));
    }
  }
  for (const auto& b : v.build) {
    if (b.empty()) return Fail("Build meta data is empty");
    if (!AllAlnumHyphen(b))
      return Fail(fmt::format("Invalid character(s) found in build meta data {}", gofmt::Quote(b)));
  }
  return v;
}

Result<Version> ParseTolerant(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\v' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\v' || text.back() == '\f')) {
    text.remove_suffix(1);
  }
  // Removed after the blanks, so " v1.2" works; a second "v" stays and makes Parse fail.
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::string> parts;
  {
    auto a = text.find('.');
    auto b = a == std::string_view::npos ? a : text.find('.', a + 1);
    if (a == std::string_view::npos) {
      parts = {std::string(text)};
    } else if (b == std::string_view::npos) {
      parts = {std::string(text.substr(0, a)), std::string(text.substr(a + 1))};
    } else {
      parts = {std::string(text.substr(0, a)), std::string(text.substr(a + 1, b - a - 1)),
               std::string(text.substr(b + 1))};
    }
  }
  // The third part still carries its pre-release and build text, so trimming must stop at a
  // non-digit and put one zero back: "007" becomes "7", "00" becomes "0" and "0-rc.1" stays
  // "0-rc.1".
  for (auto& p : parts) {
    if (p.size() > 1) {
      size_t k = p.find_first_not_of('0');
      std::string trimmed = k == std::string::npos ? "" : p.substr(k);
      if (trimmed.empty() || !IsDigit(trimmed[0])) trimmed = "0" + trimmed;
      p = trimmed;
    }
  }
  // "1.2" is padded to "1.2.0". A suffix on a short version is refused first, since padding
  // "1.2-rc" would put the zero behind the suffix. Empty text becomes ".0.0", which Parse rejects
  // for its empty major number.
  if (parts.size() < 3) {
    if (parts.back().find_first_of("+-") != std::string::npos) {
      return Fail("Short version cannot contain PreRelease/Build meta data");
    }
    while (parts.size() < 3) parts.emplace_back("0");
  }
  return Parse(parts[0] + "." + parts[1] + "." + parts[2]);
}

int Compare(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Reached only when the three numbers match. Versions that differ just in build identifiers
  // therefore compare as equal.
  return CompareIdentifiers(a.pre, b.pre);
}

namespace {

// Parses the "v"-prefixed form; false when the text is not valid.
bool ParseKube(std::string_view v, Version& out) {
  if (v.size() < 2 || v[0] != 'v') return false;
  v.remove_prefix(1);
  // Takes the digits at the front of s and advances s past them; fails on no digit, a leading zero
  // or overflow.
  auto number = [](std::string_view& s, uint64_t& n) {
    size_t i = 0;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == 0 || (i > 1 && s[0] == '0')) return false;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + i, n);
    if (ec != std::errc()) return false;
    s.remove_prefix(i);
    return true;
  };
  // Numbers left out stay 0, so "v1" equals "v1.0.0". After a failure out may be partly filled and
  // must not be used.
  out = Version{};
  if (!number(v, out.major)) return false;
  if (v.empty()) return true;  // vMAJOR
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!number(v, out.minor)) return false;
  if (v.empty()) return true;  // vMAJOR.MINOR
  // Also refuses a suffix on a short form, such as "v1.2-rc".
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  if (!number(v, out.patch)) return false;
  if (!v.empty() && v[0] == '-') {
    v.remove_prefix(1);
    // As in Parse, hyphens after the plus belong to the build part. Without a plus, end is npos
    // and the whole remainder is the pre-release.
    auto end = v.find('+');
    std::string_view pre = v.substr(0, end);
    out.pre = Split(pre, '.');
    for (const auto& p : out.pre) {
      if (p.empty() || !AllAlnumHyphen(p) || (AllDigits(p) && LeadingZero(p))) return false;
    }
    v = end == std::string_view::npos ? std::string_view{} : v.substr(end);
  }
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    // Build identifiers are checked but not stored, as the comparison has no use for them.
    for (const auto& b : Split(v, '.')) {
      if (b.empty() || !AllAlnumHyphen(b)) return false;
    }
    v = {};
  }
  // Leftover text, as in "v1.2.3x", makes the version invalid.
  return v.empty();
}

}  // namespace

bool IsValidKube(std::string_view v) {
  Version tmp;
  return ParseKube(v, tmp);
}

int CompareKube(std::string_view a, std::string_view b) {
  Version va, vb;
  const bool oka = ParseKube(a, va);
  const bool okb = ParseKube(b, vb);
  if (!oka || !okb) {
    // Equal flags here mean that both texts are invalid.
    if (oka == okb) return 0;
    return oka ? 1 : -1;
  }
  return Compare(va, vb);
}

}  // namespace orlan::semver
