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

// Name -> raw JSON; a later pair with the same name wins. A value whose text
// this thread met before (in any request) is that same value, with what was
// already made from it.
VariableMap ToMap(const std::vector<runtime::Variable>& variables);

// Drops the values this thread keeps, so that the next request starts with
// none (the benchmarks measure such a request).
void ForgetKeptValues();

// Merges maps given lowest precedence first: a later value replaces an earlier
// one, except "builtin", which is combined member by member.
Result<VariableMap> MergeVariableMaps(const std::vector<const VariableMap*>& maps);

// Decodes each raw builtin value in turn onto one builtin record and encodes the
// result: only the members the builtin record defines survive.
Result<std::string> MergeBuiltinVariables(const std::vector<std::string_view>& values);

}  // namespace orlan::topologymutation
