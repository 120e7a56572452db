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
//
// With a `reuse_key`, the caller vouches that `mutate` is a pure function of
// that key, the context's settings and the item (its variables, template and
// holder): what an item gave then (its patch and the lines `mutate` logged) is
// kept by this thread and given again for an item with the same inputs, its
// lines logged again with the time of now. The topology controller sends the
// same items on every reconcile of a cluster.
void WalkTemplates(const Context& ctx, const api::Decoder& decoder, const runtime::GeneratePatchesRequest& req,
                   runtime::GeneratePatchesResponse& resp, const MutateFunc& mutate, std::string_view reuse_key = {});

// Drops the item outcomes this thread keeps.
void ForgetKeptItems();

// The JSON Patch document from `original` to `modified`; "[]" when equal.
Result<std::string> CreateJSONPatch(const json::value& original, const json::value& modified);

}  // namespace orlan::topologymutation
