// The strict RFC 6902 applier of the extension, under the names the tests use:
// every operation must find its target (an "add" needs an existing parent), as
// the topology controller's applier does.
#pragma once

#include <string>

#include "topologymutation/jsonpatch_apply.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::testing {

inline Result<json::value> ApplyPatch(json::value doc, const json::array& ops) {
  return topologymutation::ApplyPatch(std::move(doc), ops);
}
inline Result<json::value> ApplyPatchText(const json::value& doc, std::string_view patch_json) {
  return topologymutation::ApplyPatchText(doc, patch_json);
}

}  // namespace orlan::testing
