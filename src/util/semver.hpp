// Semantic versions (Semantic Versioning 2.0.0) and the three ways Kubernetes
// version texts are read: strict, tolerant, and the "v"-prefixed comparison in
// which invalid texts rank lowest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace orlan::semver {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build identifiers (never compared)

  std::string String() const;
};

// Strict MAJOR.MINOR.PATCH[-PRE][+BUILD], no leading "v", no leading zeros.
// The error text is the bare reason, for example "No Major.Minor.Patch elements found".
Result<Version> Parse(std::string_view text);

// Trims blanks and one leading "v", drops leading zeros and fills a missing
// minor or patch number with 0, then parses strictly.
Result<Version> ParseTolerant(std::string_view text);

// -1, 0, 1 by precedence (build identifiers ignored).
int Compare(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) { return Compare(a, b) < 0; }
inline bool operator>=(const Version& a, const Version& b) { return Compare(a, b) >= 0; }

// Compares two "v"-prefixed versions (vMAJOR, vMAJOR.MINOR, vMAJOR.MINOR.PATCH
// with optional pre-release and build). A text that is not such a version
// ranks below every valid one; two invalid texts are equal.
int CompareKube(std::string_view a, std::string_view b);
// True when the text is a valid "v"-prefixed version in the sense of CompareKube.
bool IsValidKube(std::string_view v);

}  // namespace orlan::semver
