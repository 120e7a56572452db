#include "topologymutation/walker.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "topologymutation/jsonpatch.hpp"
#include "topologymutation/logref.hpp"
#include "topologymutation/variables.hpp"
#include "util/counters.hpp"
#include "util/gofmt.hpp"

namespace orlan::topologymutation {

Result<std::string> CreateJSONPatch(const json::value& original, const json::value& modified) {
  return DiffText(original, modified);
}

namespace {

// What an item gave, with the inputs it was made from.
struct KeptItem {
  std::string key;  // the reuse key, settings and log set-up, joined
  runtime::HolderReference holder;
  json::value object;  // the template as sent
  std::uint64_t object_hash = 0;
  api::GroupVersionKind gvk;
  std::string lines;  // as log::LineBatch::Capture gave them
  std::string patch;
  std::string patch_base64;
  std::size_t bytes = 0;
};

// The outcomes of items met on this thread, by the map of their variables
// (maps are kept by the variables they were made from, so the same variables
// give the same map; a kept outcome holds its map, whose address so stays its
// own). Bounded: dropped as a whole when full.
class ItemCache {
 public:
  const KeptItem* Find(const std::shared_ptr<const VariableMap>& variables, std::string_view key,
                       const runtime::GeneratePatchesRequestItem& item, std::uint64_t object_hash) const {
    auto it = items_.find(variables.get());
    if (it == items_.end()) return nullptr;
    int compared = 0;
    for (const KeptItem& kept : it->second.items) {
      if (kept.object_hash != object_hash || kept.key != key || !SameHolder(kept.holder, item.holderReference)) {
        continue;
      }
      if (SameJsonText(kept.object, *item.object)) return &kept;
      if (++compared == kMaxCompared) break;
    }
    return nullptr;
  }

  void Keep(const std::shared_ptr<const VariableMap>& variables, KeptItem kept) {
    kept.bytes = kept.key.size() + kept.lines.size() + kept.patch.size() + kept.patch_base64.size() +
                 JsonBytes(kept.object) + sizeof kept;
    auto it = items_.find(variables.get());
    if (it == items_.end()) kept.bytes += MapBytes(*variables);
    if (kept.bytes > kMaxKeptBytes) return;
    if (bytes_ + kept.bytes > kMaxBytes || count_ >= kMaxItems) {
      Clear();
      it = items_.end();
    }
    if (it == items_.end()) it = items_.emplace(variables.get(), Entry{variables, {}}).first;
    bytes_ += kept.bytes;
    ++count_;
    it->second.items.push_back(std::move(kept));
  }

  void Clear() {
    items_.clear();
    bytes_ = 0;
    count_ = 0;
  }

 private:
  static constexpr std::size_t kMaxKeptBytes = std::size_t{1} << 20;
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;  // per handler thread
  static constexpr std::size_t kMaxItems = 512;

  struct Entry {
    std::shared_ptr<const VariableMap> variables;
    std::vector<KeptItem> items;
  };

  static bool SameHolder(const runtime::HolderReference& a, const runtime::HolderReference& b) {
    return a.apiVersion == b.apiVersion && a.kind == b.kind && a.namespace_ == b.namespace_ && a.name == b.name &&
           a.fieldPath == b.fieldPath;
  }
  static std::size_t MapBytes(const VariableMap& variables) {
    std::size_t n = 0;
    for (const auto& [name, value] : variables) n += name.size() + value.Text().size() + 64;
    return n;
  }

  std::unordered_map<const VariableMap*, Entry> items_;
  std::size_t bytes_ = 0;
  std::size_t count_ = 0;
};

ItemCache& Items() {
  thread_local ItemCache items;
  return items;
}

// The reuse key with everything else that decides an item's outcome and is
// not part of the item: the settings, the log set-up and the caller's logger.
std::string ItemKey(const Context& ctx, std::string_view reuse_key) {
  // Every setting is part of the key: one added to Settings must be added here.
  static_assert(sizeof(Settings) == 2 * sizeof(std::string), "a setting is missing from the key");
  std::string key(reuse_key);
  for (std::string_view part : {std::string_view(ctx.settings.default_image_registry_host),
                                std::string_view(ctx.settings.legacy_image_registry_host), ctx.logger.ValuesText()}) {
    key += '\0';
    key += part;
  }
  key += '\0';
  key += std::to_string(log::ConfigGeneration());
  return key;
}

}  // namespace

void ForgetKeptItems() { Items().Clear(); }

void WalkTemplates(const Context& ctx, const api::Decoder& decoder, const runtime::GeneratePatchesRequest& req,
                   runtime::GeneratePatchesResponse& resp, const MutateFunc& mutate, std::string_view reuse_key) {
  const log::Logger& logger = ctx.logger;
  auto fail = [&resp](std::string message) {
    resp.status = runtime::kStatusFailure;
    resp.message = std::move(message);
  };
  auto bad_holder = [&fail](const runtime::HolderReference& holder, const Error& error) {
    fail(fmt::format("error generating patches - HolderReference apiVersion {} is not in valid format: {}",
                     gofmt::Quote(holder.apiVersion), error.message()));
  };
  RequestVariables variables(req.variables);
  if (!resp.encoded) resp.items.reserve(req.items.size());
  const std::string key = reuse_key.empty() ? std::string() : ItemKey(ctx, reuse_key);

  for (const auto& item : req.items) {
    auto merged = variables.ForItem(item.variables);
    if (!merged) return fail(merged.error().message());

    if (item.object == nullptr) {
      counters::CountSkippedItem();
      continue;
    }
    // An item met before is given again as it was made, its lines logged again.
    const std::uint64_t object_hash = key.empty() ? 0 : JsonTextHash(*item.object);
    const KeptItem* kept = key.empty() ? nullptr : Items().Find(*merged, key, item, object_hash);
    json::monotonic_resource arena;
    std::optional<api::DecodedObject> decoded;  // moved, it stays in the arena
    if (kept == nullptr) {
      auto made = decoder.Decode(*item.object, &arena);
      if (!made) {
        counters::CountSkippedItem();
        continue;  // not a template of ours: no answer for this item
      }
      decoded.emplace(std::move(*made));
    }
    const api::GroupVersionKind& gvk = kept != nullptr ? kept->gvk : decoded->gvk;
    counters::TemplateItems().Add(gvk.kind);

    auto gv = api::ParseGroupVersion(item.holderReference.apiVersion);
    if (!gv) return bad_holder(item.holderReference, gv.error());
    const LogRef template_ref{gvk.group, gvk.version, gvk.kind, "", ""};
    const LogRef holder_ref{gv->first, gv->second, item.holderReference.kind, item.holderReference.namespace_,
                            item.holderReference.name};
    Context item_ctx{logger.WithValues({{"template", template_ref.String()}, {"holder", holder_ref.String()}}),
                     ctx.settings};
    item_ctx.logger.InfoV(4, "Generating patch for template");

    if (kept != nullptr) {
      log::LineBatch::Replay(kept->lines);
      runtime::AddItem(resp, item.uid, "JSONPatch", kept->patch, kept->patch_base64);
    } else {
      // The decoder's copy is the one the patches change; the patch is computed
      // from the template as sent, or from a second copy when its version changed.
      std::optional<json::value> converted;
      if (decoded->converted) converted.emplace(decoded->object, &arena);
      const json::value& original = converted ? *converted : *item.object;
      api::DecodedObject& modified = *decoded;
      const auto mark = key.empty() ? std::nullopt : log::LineBatch::Mark();
      if (auto s = mutate(item_ctx, modified, **merged, item.holderReference); !s) return fail(s.error().message());

      auto patch = CreateJSONPatch(original, modified.object);
      if (!patch) return fail(patch.error().message());
      if (std::optional<std::string> lines = mark ? log::LineBatch::Capture(*mark) : std::nullopt) {
        std::string base64 = runtime::PatchBase64(*patch);
        KeptItem made{key,
                      item.holderReference,
                      json::value(*item.object, json::storage_ptr()),
                      object_hash,
                      modified.gvk,
                      std::move(*lines),
                      std::move(*patch),
                      std::move(base64)};
        runtime::AddItem(resp, item.uid, "JSONPatch", made.patch, made.patch_base64);
        Items().Keep(*merged, std::move(made));
      } else {
        runtime::AddItem(resp, {item.uid, "JSONPatch", std::move(*patch)});
      }
    }
    item_ctx.logger.InfoV(5, "Generated patch", {{"uid", item.uid}});
    log::LineBatch::WriteIfOver(kHeldLogBytes);
  }
  resp.status = runtime::kStatusSuccess;
}

}  // namespace orlan::topologymutation
