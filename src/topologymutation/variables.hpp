// Variable maps of a GeneratePatches request and their merging.
#pragma once

#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "api/runtime.hpp"
#include "api/variable_map.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::topologymutation {

inline constexpr std::string_view kBuiltinVariable = "builtin";

// Name -> raw JSON; a later pair with the same name wins. Values that came
// parsed refer into the request (which must outlive the map).
VariableMap ToMap(const std::vector<runtime::Variable>& variables);

// The variable maps of one request's items: the request's variables with an
// item's over them, merged as MergeVariableMaps does. An item's map lies over
// the request's (nothing of it is copied), so each request value is parsed and
// decoded once per request (see VariableValue); merged builtins are made in
// the request's arena. Nothing is kept once the request is answered; the item
// maps must go before this.
class RequestVariables {
 public:
  explicit RequestVariables(const std::vector<runtime::Variable>& variables);
  RequestVariables(const RequestVariables&) = delete;
  RequestVariables& operator=(const RequestVariables&) = delete;

  // The map of an item with these variables, or MergeVariableMaps' error.
  Result<VariableMap> ForItem(const std::vector<runtime::Variable>& variables) const;

 private:
  // Declared before the map, so that they outlive every value in it: the
  // values' memos, and the merged builtins.
  mutable std::pmr::monotonic_buffer_resource memo_memory_;
  mutable json::monotonic_resource arena_;
  VariableMap map_;
};

// Merges maps given lowest precedence first: a later value replaces an earlier
// one, except "builtin", which is combined member by member.
Result<VariableMap> MergeVariableMaps(const std::vector<const VariableMap*>& maps);

// Decodes each raw builtin value in turn onto one builtin record and encodes the
// result: only the members the builtin record defines survive.
Result<std::string> MergeBuiltinVariables(const std::vector<std::string_view>& values);

}  // namespace orlan::topologymutation
