// The template walk: one GeneratePatches request in, one response out.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "api/registry.hpp"
#include "api/runtime.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace orlan::topologymutation {

// Once the lines a request has logged pass this many bytes, they are written
// after the item that made them instead of being held until the request ends.
inline constexpr std::size_t kHeldLogBytes = std::size_t{1} << 20;

// Changes the decoded template in place.
using MutateFunc = std::function<Status(const Context&, api::DecodedObject& object, const VariableMap& variables,
                                        const runtime::HolderReference& holder)>;

// For every item: merge variables, decode the template (undecodable items are
// skipped), let `mutate` change a copy, and answer the JSON Patch from the
// decoded template to the copy. Any error ends the walk with "Failure".
// Everything an item is made from and gives is the request's own: nothing is
// kept for a later request.
void WalkTemplates(const Context& ctx, const api::Decoder& decoder, const runtime::GeneratePatchesRequest& req,
                   runtime::GeneratePatchesResponse& resp, const MutateFunc& mutate);

// The JSON Patch document from `original` to `modified`; "[]" when equal.
Result<std::string> CreateJSONPatch(const json::value& original, const json::value& modified);

}  // namespace orlan::topologymutation
