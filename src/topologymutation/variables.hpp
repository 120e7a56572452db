// Variable maps of a GeneratePatches request and their merging.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/runtime.hpp"
#include "api/variable_map.hpp"
#include "util/error.hpp"

namespace orlan::topologymutation {

inline constexpr std::string_view kBuiltinVariable = "builtin";

// Name -> raw JSON; a later pair with the same name wins.
VariableMap ToMap(const std::vector<runtime::Variable>& variables);

// Merges maps given lowest precedence first: a later value replaces an earlier
// one, except "builtin", which is combined member by member.
Result<VariableMap> MergeVariableMaps(const std::vector<const VariableMap*>& maps);

// Decodes each raw builtin value in turn onto one builtin record and encodes the
// result: only the members the builtin record defines survive.
Result<std::string> MergeBuiltinVariables(const std::vector<std::string_view>& values);

}  // namespace orlan::topologymutation
