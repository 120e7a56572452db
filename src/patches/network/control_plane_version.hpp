// The control-plane version as the networking patches compare it. Header-only,
// so that the IPv6 patches use it without linking the other networking patches.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "api/variable_map.hpp"
#include "helpers/variables.hpp"
#include "util/error.hpp"
#include "util/semver.hpp"

namespace orlan::patches::network {

// builtin.controlPlane.version parsed strictly as MAJOR.MINOR.PATCH (one leading
// "v" allowed; pre-release and build suffixes kept). Errors: "could not load
// controlPlane version variable: <cause>", "could not find controlPlane
// version", "could not parse controlPlane version: <text>".
inline Result<semver::Version> ParseControlPlaneVersion(const VariableMap& vars) {
  ORLAN_ASSIGN_OR_RETURN(auto text, helpers::GetStringVariable(vars, "builtin.controlPlane.version"),
                         "could not load controlPlane version variable");
  if (!text.has_value()) return Fail("could not find controlPlane version");
  std::string_view v = *text;
  if (v.starts_with('v')) v.remove_prefix(1);
  auto parsed = semver::Parse(v);
  if (!parsed) return Fail(fmt::format("could not parse controlPlane version: {}", *text));
  return *parsed;
}

}  // namespace orlan::patches::network
