// The version and source revision the binary was built from, stamped by the
// build (cmake/version.cmake): shown by --version and `version`, in the
// start-up line and in the orlan_build_info metric.
#pragma once

#include <string>
#include <string_view>

namespace orlan::version {

inline constexpr std::string_view kVersionCommand = "version";

// "v1.2.3", "v1.2.3-4-gabcdef012345", ... ("unknown" without a version source).
std::string_view BuildVersion();
// The commit id ("unknown" outside a git checkout without ORLAN_REVISION).
std::string_view BuildRevision();

// The line --version and `version` print, without its newline:
// "<program> <version> (revision <revision>)".
std::string VersionLine(std::string_view program);

}  // namespace orlan::version
