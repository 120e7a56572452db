// A strict RFC 6902 applier for tests: every operation must find its target
// (an "add" needs an existing parent), as the topology controller's applier does.
#pragma once

#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::testing {

Result<json::value> ApplyPatch(json::value doc, const json::array& ops);
Result<json::value> ApplyPatchText(const json::value& doc, std::string_view patch_json);

}  // namespace orlan::testing
