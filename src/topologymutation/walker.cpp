/*
 * Turns one GeneratePatches request into its response, item by item in request order. Each item's
 * variables are merged over the request's, its template is decoded into an arena that lasts for
 * that item, mutate changes the decoded copy, and the difference from the unchanged template joins
 * the response as a JSON Patch. Items without a template, or whose template does not decode, are
 * counted and passed over, while any other error stops the walk.
 */
#include "topologymutation/walker.hpp"

#include <fmt/format.h>

#include <optional>

#include "topologymutation/jsonpatch.hpp"
#include "topologymutation/logref.hpp"
#include "topologymutation/variables.hpp"
#include "util/counters.hpp"
#include "util/gofmt.hpp"

namespace orlan::topologymutation {
namespace {

constexpr std::size_t kItemArenaBytes = 32 * 1024;

}  // namespace

Result<std::string> CreateJSONPatch(const json::value& original, const json::value& modified) {
  return DiffText(original, modified);
}

void WalkTemplates(const Context& ctx, const api::Decoder& decoder, const runtime::GeneratePatchesRequest& req,
                   runtime::GeneratePatchesResponse& resp, const MutateFunc& mutate) {
  const log::Logger& logger = ctx.logger;
  // Only the status and message are set, so patches already added for earlier items stay in resp.
  auto fail = [&resp](std::string message) {
    resp.status = runtime::kStatusFailure;
    resp.message = std::move(message);
  };
  auto bad_holder = [&fail](const runtime::HolderReference& holder, const Error& error) {
    fail(fmt::format("error generating patches - HolderReference apiVersion {} is not in valid format: {}",
                     gofmt::Quote(holder.apiVersion), error.message()));
  };
  // Built outside the loop because each item's merged map lies over it and has to be destroyed
  // first.
  const RequestVariables variables(req.variables);
  if (!resp.encoded) resp.items.reserve(req.items.size());

  for (const auto& item : req.items) {
    // Merging comes before the check for a template, so a merge error fails the request even on an
    // item that would be skipped.
    auto merged = variables.ForItem(item.variables);
    if (!merged) return fail(merged.error().message());

    if (item.object == nullptr) {
      counters::CountSkippedItem();
      continue;
    }
    // The template's copies (and what the patches add) usually fit the first block.
    json::monotonic_resource arena(kItemArenaBytes);
    // The arena is declared before decoded and converted, so it is destroyed after the values that
    // live in it.
    auto decoded = decoder.Decode(*item.object, &arena);
    if (!decoded) {
      counters::CountSkippedItem();
      continue;  // not a template of ours: no answer for this item
    }
    const api::GroupVersionKind& gvk = decoded->gvk;
    counters::TemplateItems().Add(gvk.kind);

    // Parsed only once the item has decoded, so a malformed apiVersion on a skipped item raises no
    // error.
    auto gv = api::ParseGroupVersion(item.holderReference.apiVersion);
    if (!gv) return bad_holder(item.holderReference, gv.error());
    const LogRef template_ref{gvk.group, gvk.version, gvk.kind, "", ""};
    const LogRef holder_ref{gv->first, gv->second, item.holderReference.kind, item.holderReference.namespace_,
                            item.holderReference.name};
    Context item_ctx{logger.WithValues({{"template", template_ref.String()}, {"holder", holder_ref.String()}}),
                     ctx.settings};
    item_ctx.logger.InfoV(4, "Generating patch for template");

    // The decoder's copy is the one the patches change; the patch is computed
    // from the template as sent, or from a second copy when its version changed.
    std::optional<json::value> converted;
    // Must be copied before mutate runs: mutate changes decoded->object in place, and a later copy
    // would already hold those changes and give an empty patch.
    if (decoded->converted) converted.emplace(decoded->object, &arena);
    const json::value& original = converted ? *converted : *item.object;
    api::DecodedObject& modified = *decoded;
    if (auto s = mutate(item_ctx, modified, *merged, item.holderReference); !s) return fail(s.error().message());

    auto patch = CreateJSONPatch(original, modified.object);
    if (!patch) return fail(patch.error().message());
    runtime::AddItem(resp, {item.uid, "JSONPatch", std::move(*patch)});
    item_ctx.logger.InfoV(5, "Generated patch", {{"uid", item.uid}});
    log::LineBatch::WriteIfOver(kHeldLogBytes);
  }
  resp.status = runtime::kStatusSuccess;
}

}  // namespace orlan::topologymutation
