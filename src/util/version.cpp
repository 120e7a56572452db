#include "util/version.hpp"

#include <fmt/format.h>

// Written by the build; only this file includes it.
#include "orlan_version.h"

namespace orlan::version {

std::string_view BuildVersion() { return ORLAN_BUILD_VERSION; }
std::string_view BuildRevision() { return ORLAN_BUILD_REVISION; }

std::string VersionLine(std::string_view program) {
  return fmt::format("{} {} (revision {})", program, BuildVersion(), BuildRevision());
}

}  // namespace orlan::version
