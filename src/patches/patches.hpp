// Patch metadata, selection by flavor and ClusterClass version, the catalogue
// tables and the drivers that run them on a template.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/norvane.hpp"
#include "api/runtime.hpp"
#include "api/templates.hpp"
#include "api/variable_map.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/semver.hpp"

namespace orlan::patches {

using Flavor = std::string;
inline constexpr std::string_view kFlavorOrlan = "orlan";
inline constexpr std::string_view kFlavorOrlans = "orlans";
inline constexpr std::string_view kFlavorMarl = "marl";

struct PatchMeta {
  semver::Version VersionAdded;
  std::optional<semver::Version> VersionRemoved;
  Flavor flavor;

  // True for versions in [VersionAdded, VersionRemoved).
  bool ShouldPickFor(const semver::Version& v) const;
};

// The shape of every patch function: change the template in place or fail.
//
// What a patch may read: its arguments only. The context (logger and the
// settings made from the flags), the template it changes, the item's variable
// map and the holder reference; besides them, constants and what is made at
// start-up from the catalogue and the flags. A patch keeps nothing: no static
// or thread_local value made from a request, no document or text kept for the
// next call. Each call is answered from its arguments, so a cluster sent after
// another, or the same cluster with one value changed, is answered afresh.
// Reading a variable twice costs nothing: the variable map decodes each value
// once per request (see helpers/variables.hpp).
using KcpPatchFunc = Status (*)(const Context&, api::KubeadmControlPlaneTemplate&, const VariableMap&,
                                const runtime::HolderReference&);
using KubeadmConfigPatchFunc = Status (*)(const Context&, api::KubeadmConfigTemplate&, const VariableMap&,
                                          const runtime::HolderReference&);
using NorvaneClusterPatchFunc = Status (*)(const Context&, api::NorvaneClusterTemplate&, const VariableMap&,
                                           const runtime::HolderReference&);
using NorvaneMachinePatchFunc = Status (*)(const Context&, api::NorvaneMachineTemplate&, const VariableMap&,
                                           const runtime::HolderReference&);

template <class Func>
struct PatchEntry {
  PatchMeta meta;
  std::string Name;
  Func PatchFunc;

  const PatchMeta& GetMeta() const { return meta; }
  bool ShouldPickFor(const semver::Version& v) const { return meta.ShouldPickFor(v); }
};

template <class Item>
struct PatchGroup {
  PatchMeta meta;
  std::string Name;
  std::vector<Item> Items;

  const PatchMeta& GetMeta() const { return meta; }
  bool ShouldPickFor(const semver::Version& v) const { return meta.ShouldPickFor(v); }
};

using KcpPatchItem = PatchEntry<KcpPatchFunc>;
using KubeadmConfigPatchItem = PatchEntry<KubeadmConfigPatchFunc>;
using NorvaneClusterPatch = PatchEntry<NorvaneClusterPatchFunc>;
using NorvaneMachinePatch = PatchEntry<NorvaneMachinePatchFunc>;
using KCPPatch = PatchGroup<KcpPatchItem>;
using KubeadmConfigPatch = PatchGroup<KubeadmConfigPatchItem>;

// The entries whose flavor equals `flavor` byte for byte and whose metadata
// picks `version`, in table order.
template <class Entry>
std::vector<const Entry*> SelectPatches(const std::vector<Entry>& entries, std::string_view flavor,
                                        const semver::Version& version) {
  std::vector<const Entry*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.GetMeta().flavor == flavor && e.ShouldPickFor(version)) out.push_back(&e);
  }
  return out;
}

// The catalogue tables (built once, read-only). Flavors without tables get an
// empty list.
const std::vector<KCPPatch>& KcpPatchTable(std::string_view flavor);
const std::vector<KubeadmConfigPatch>& KubeadmConfigPatchTable(std::string_view flavor);
const std::vector<NorvaneClusterPatch>& NorvaneClusterPatchTable(std::string_view flavor);
const std::vector<NorvaneMachinePatch>& NorvaneMachineControlPlanePatchTable(std::string_view flavor);
const std::vector<NorvaneMachinePatch>& NorvaneMachineWorkerPatchTable(std::string_view flavor);

// The metadata every catalogue entry carries: added in 1.2.0, flavor "orlan".
const PatchMeta& CatalogueMeta();

// The flavors a ClusterClass may name, each with its five tables above.
inline constexpr std::array<std::string_view, 3> kFlavors = {kFlavorOrlan, kFlavorOrlans, kFlavorMarl};

// Builds the five tables of every flavor (at start-up, so that the first
// request does not pay for them).
void BuildPatchTables();

// The name of every entry of every table of every flavor, in table order
// (names that several tables hold come once per table).
std::vector<std::string> CatalogueEntryNames();

// Drivers: run the selected groups or entries in order, go on after a failure,
// and return one combined error of all failures.
Status ApplyAllKCPPatches(const Context& ctx, std::string_view flavor, const semver::Version& version,
                          api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                          const runtime::HolderReference& holder);
Status ApplyAllKubeadmConfigPatches(const Context& ctx, std::string_view flavor, const semver::Version& version,
                                    api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                    const runtime::HolderReference& holder);
Status ApplyAllNorvaneClusterPatches(const Context& ctx, std::string_view flavor, const semver::Version& version,
                                     api::NorvaneClusterTemplate& tpl, const VariableMap& vars,
                                     const runtime::HolderReference& holder);
Status ApplyAllNorvaneMachineControlPlanePatches(const Context& ctx, std::string_view flavor,
                                                 const semver::Version& version, api::NorvaneMachineTemplate& tpl,
                                                 const VariableMap& vars, const runtime::HolderReference& holder);
Status ApplyAllNorvaneMachineWorkerPatches(const Context& ctx, std::string_view flavor, const semver::Version& version,
                                           api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                           const runtime::HolderReference& holder);

// Runs `groups` (already chosen for a flavor) like the group drivers do.
Status ApplyGroups(const std::vector<KCPPatch>& groups, const Context& ctx, std::string_view flavor,
                   const semver::Version& version, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                   const runtime::HolderReference& holder);
// Runs infrastructure entries like the infrastructure drivers do.
Status ApplyEntries(const std::vector<NorvaneMachinePatch>& entries, const Context& ctx, std::string_view flavor,
                    const semver::Version& version, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                    const runtime::HolderReference& holder);

// Group and entry Apply.
Status Apply(const KCPPatch& group, const Context& ctx, std::string_view flavor, const semver::Version& version,
             api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars, const runtime::HolderReference& holder);
Status Apply(const KubeadmConfigPatch& group, const Context& ctx, std::string_view flavor,
             const semver::Version& version, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
             const runtime::HolderReference& holder);
Status Apply(const NorvaneClusterPatch& entry, const Context& ctx, api::NorvaneClusterTemplate& tpl,
             const VariableMap& vars, const runtime::HolderReference& holder);
Status Apply(const NorvaneMachinePatch& entry, const Context& ctx, api::NorvaneMachineTemplate& tpl,
             const VariableMap& vars, const runtime::HolderReference& holder);

// Watches the catalogue entries that the drivers run on the current thread:
// called with the entry's name and the template's JSON just before the entry
// runs (`done` false) and just after it returns (`done` true). Offline tools
// use it to tell which entry changed what; the server installs none, and the
// drivers then only test one thread-local pointer per entry.
using EntryObserver = std::function<void(std::string_view entry, const json::object& tpl, bool done)>;

// Installs an observer on this thread for its lifetime (nested ones replace
// the outer one until they end).
class ScopedEntryObserver {
 public:
  explicit ScopedEntryObserver(const EntryObserver& observer);
  ~ScopedEntryObserver();
  ScopedEntryObserver(const ScopedEntryObserver&) = delete;
  ScopedEntryObserver& operator=(const ScopedEntryObserver&) = delete;

 private:
  const EntryObserver* previous_;
};

// Whether an observer is installed on this thread: each entry must then run.
bool EntriesObserved();

// Builds a table group from names and functions, stamping the catalogue metadata.
template <class Func>
PatchGroup<PatchEntry<Func>> MakeGroup(std::string name, std::initializer_list<std::pair<const char*, Func>> items) {
  PatchGroup<PatchEntry<Func>> g{CatalogueMeta(), std::move(name), {}};
  for (const auto& [n, f] : items) g.Items.push_back({CatalogueMeta(), n, f});
  return g;
}

template <class Func>
std::vector<PatchEntry<Func>> MakeEntries(std::initializer_list<std::pair<const char*, Func>> items) {
  std::vector<PatchEntry<Func>> out;
  for (const auto& [n, f] : items) out.push_back({CatalogueMeta(), n, f});
  return out;
}

}  // namespace orlan::patches
