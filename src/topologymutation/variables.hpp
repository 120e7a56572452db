// Variable maps of a GeneratePatches request and their merging.
#pragma once

#include <memory>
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

// The variable maps of one request's items: the request's variables with an
// item's over them, merged as MergeVariableMaps does. This thread keeps the
// maps of the requests it met, by the variables they were made from (the same
// names, in the same order, with values of the same JSON text), so that a
// request sent again, as the topology controller does on every reconcile,
// finds its maps made. The maps and their values are never changed.
class RequestVariables {
 public:
  explicit RequestVariables(const std::vector<runtime::Variable>& variables);
  ~RequestVariables();
  RequestVariables(const RequestVariables&) = delete;
  RequestVariables& operator=(const RequestVariables&) = delete;

  // The map of an item with these variables, or MergeVariableMaps' error.
  Result<std::shared_ptr<const VariableMap>> ForItem(const std::vector<runtime::Variable>& variables);

  struct Kept;

 private:
  std::shared_ptr<Kept> kept_;
};

// What a thread keeps is looked up by JsonTextHash first, and at most
// kMaxCompared kept candidates of the same hash are compared in full, so that
// crafted collisions cannot make a look-up costly.
inline constexpr int kMaxCompared = 4;

// Drops the values, maps and item outcomes this thread keeps, so that the next
// request starts with none (the benchmarks measure such a request).
void ForgetKeptValues();

// Merges maps given lowest precedence first: a later value replaces an earlier
// one, except "builtin", which is combined member by member.
Result<VariableMap> MergeVariableMaps(const std::vector<const VariableMap*>& maps);

// Decodes each raw builtin value in turn onto one builtin record and encodes the
// result: only the members the builtin record defines survive.
Result<std::string> MergeBuiltinVariables(const std::vector<std::string_view>& values);

}  // namespace orlan::topologymutation
