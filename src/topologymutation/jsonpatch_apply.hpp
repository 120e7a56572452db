// Applying an RFC 6902 JSON Patch strictly, as the topology controller does:
// every operation must find its target (an "add" needs an existing parent, a
// "remove" or "replace" an existing member or element).
#pragma once

#include <string_view>

#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::topologymutation {

// The document after all operations (add, remove, replace, move, copy, test),
// or the error of the first operation that fails, naming its position and path;
// nothing is applied then. The path "" stands for the whole document.
Result<json::value> ApplyPatch(json::value doc, const json::array& ops);

// The same for a patch given as JSON text, which must be an array.
Result<json::value> ApplyPatchText(const json::value& doc, std::string_view patch_json);

}  // namespace orlan::topologymutation
