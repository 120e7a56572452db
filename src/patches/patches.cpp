/*
 * Runs the catalogue's patches on a template in place and turns their failures into one Status. A
 * driver fetches the table of a flavor, selects by flavor and version, and passes each selected
 * group or entry to Apply, which reaches the patch function through RunEntry. Groups select once
 * more among their items and stop at the first failing one, while RunAll goes on to the next group
 * or entry. Nothing is rolled back, so a template may be partly changed when an error is returned.
 * The two kubeadm drivers also compare the user data before and after the run. The observer
 * pointer is the only state here that changes between calls, apart from the failure counters, and
 * it is kept per thread.
 */
#include "patches/patches.hpp"

#include <fmt/format.h>

#include "helpers/node_values.hpp"
#include "util/counters.hpp"
#include "util/log_format.hpp"

namespace orlan::patches {
namespace {

// The node's host name, which the Windows patches write on purpose.
constexpr std::string_view kHostNameMarkup = "{{ ds.meta_data.hostname }}";

// Runs `apply` and then refuses jinja markup that the patches brought into the
// user data: cloud-init renders the user data as a jinja template, so such a
// text would be evaluated at boot or make the whole user data unreadable.
// Markup the template already held is the author's and stays allowed, as does
// the host name above.
template <class Template, class Apply>
Status WithoutNewJinjaMarkup(const Template& tpl, std::string_view path, std::string_view kind_name,
                             const VariableMap& vars, Apply apply) {
  // The texts must be collected before apply runs, because the patches change this same template
  // in place and the author's markup could no longer be told from theirs.
  std::vector<std::string> known = {std::string(kHostNameMarkup)};
  if (const json::value* before = api::FindUserData(tpl)) {
    std::vector<std::string> own = helpers::JinjaMarkupTexts(*before);
    known.insert(known.end(), own.begin(), own.end());
  }
  // A patch failure is returned at once, so the markup check runs only after a run without errors.
  ORLAN_RETURN_IF_ERROR(apply());
  // Looked up again because the patches may have added or replaced the user data; the earlier
  // pointer is not used past this point.
  const json::value* after = api::FindUserData(tpl);
  if (after == nullptr) return Ok();
  std::optional<std::string> found = helpers::FindNewJinjaMarkup(*after, known);
  if (!found) return Ok();
  return FailWrap(fmt::format("error patching {}", kind_name), helpers::NewJinjaMarkupError(vars, path, *found));
}

// Not owned, and null while no ScopedEntryObserver is alive on this thread. Being thread_local, it
// needs no lock, and an observer sees only entries run on its own thread.
thread_local const EntryObserver* entry_observer = nullptr;

// Runs one entry's function, telling the observer (if any) before and after.
template <class Entry, class Template>
Status RunEntry(const Entry& entry, const Context& ctx, Template& tpl, const VariableMap& vars,
                const runtime::HolderReference& holder) {
  // Read once, so that the calls before and after the entry go to the same observer.
  const EntryObserver* observer = entry_observer;
  if (observer == nullptr) return entry.PatchFunc(ctx, tpl, vars, holder);
  (*observer)(entry.Name, tpl.Json(), false);
  // The status is kept and returned last, so the observer gets its second call for a failing entry
  // too.
  Status s = entry.PatchFunc(ctx, tpl, vars, holder);
  (*observer)(entry.Name, tpl.Json(), true);
  return s;
}

// Runs the items of one group in order. The first failure ends the group, so later items do not
// run, while the changes of earlier ones stay in the template.
template <class Group, class Template>
Status ApplyGroup(const Group& group, std::string_view kind_name, const Context& ctx, std::string_view flavor,
                  const semver::Version& version, Template& tpl, const VariableMap& vars,
                  const runtime::HolderReference& holder) {
  ctx.logger.Info(log::Formatted("Applying patch {} on {}", group.Name, kind_name));
  // Items carry metadata of their own, so one can be left out although its group was selected. The
  // pointers refer into group.Items, which must not change during the loop.
  for (const auto* item : SelectPatches(group.Items, flavor, version)) {
    if (auto s = RunEntry(*item, ctx, tpl, vars, holder); !s) {
      // The counter gets the item's name, while the message below names the group.
      counters::PatchFailures().Add(item->Name);
      const std::string what = fmt::format("error patching {}", kind_name);
      ctx.logger.Error(s.error(), what);
      return FailWrap(fmt::format("{}, failed to apply patch {}", what, group.Name), s.error());
    }
  }
  return Ok();
}

// Runs a single infrastructure entry. It does not look at the flavor or version in the entry's
// metadata: the caller has to select beforehand, as the drivers do through SelectEntries.
template <class Entry, class Template>
Status ApplyEntry(const Entry& entry, std::string_view kind_name, const Context& ctx, Template& tpl,
                  const VariableMap& vars, const runtime::HolderReference& holder) {
  ctx.logger.Info(log::Formatted("Applying patch {} on {}", entry.Name, kind_name));
  if (auto s = RunEntry(entry, ctx, tpl, vars, holder); !s) {
    counters::PatchFailures().Add(entry.Name);
    const std::string what = fmt::format("error patching {}", kind_name);
    ctx.logger.Error(s.error(), what);
    return FailWrap(fmt::format("{}, failed to apply patch {}", what, entry.Name), s.error());
  }
  return Ok();
}

// Runs every selected element and combines the failures.
template <class Element, class Run>
Status RunAll(const std::vector<const Element*>& elements, Run run) {
  // Failures are collected in run order and do not stop the loop: if the second of three elements
  // fails, the third still runs, on a template that keeps whatever the second had changed.
  std::vector<Error> errors;
  for (const Element* e : elements) {
    if (auto s = run(*e); !s) errors.push_back(std::move(s.error()));
  }
  if (errors.empty()) return Ok();
  return Fail(Combine(errors));
}

// Selection for the infrastructure tables, which yields nothing for flavors other than "orlan",
// whatever the table holds. The result points into the table, so the table must outlive it; a
// temporary vector must not be passed.
template <class Entry>
std::vector<const Entry*> SelectEntries(const std::vector<Entry>& table, std::string_view flavor,
                                        const semver::Version& version) {
  if (flavor != kFlavorOrlan) return {};
  return SelectPatches(table, flavor, version);
}

}  // namespace

// The initialiser saves the current observer before the body replaces it. Only the address is
// kept, so the observer must live at least as long as this object.
ScopedEntryObserver::ScopedEntryObserver(const EntryObserver& observer) : previous_(entry_observer) {
  entry_observer = &observer;
}

// Puts back what was installed before, so nested objects must end in reverse order of creation and
// on the thread that created them.
ScopedEntryObserver::~ScopedEntryObserver() { entry_observer = previous_; }

bool EntriesObserved() { return entry_observer != nullptr; }

bool PatchMeta::ShouldPickFor(const semver::Version& v) const {
  // The lower bound is inclusive and the upper one exclusive. With 1.2.0 added and 1.4.0 removed,
  // 1.1.9 is refused, 1.2.0 and 1.3.9 are picked, and 1.4.0 is refused again. Without
  // VersionRemoved there is no upper bound.
  if (semver::Compare(v, VersionAdded) < 0) return false;
  if (!VersionRemoved) return true;
  return semver::Compare(v, *VersionRemoved) < 0;
}

const PatchMeta& CatalogueMeta() {
  // A local static is built on the first call, so tables can use it whenever they are initialised.
  // The parse result is dereferenced unchecked, so the literal must stay a valid version.
  static const PatchMeta meta{*semver::Parse("1.2.0"), std::nullopt, std::string(kFlavorOrlan)};
  return meta;
}

// The returned references are dropped on purpose: the calls matter only because they make each
// table function build its static data.
void BuildPatchTables() {
  for (std::string_view flavor : kFlavors) {
    KcpPatchTable(flavor);
    KubeadmConfigPatchTable(flavor);
    NorvaneClusterPatchTable(flavor);
    NorvaneMachineControlPlanePatchTable(flavor);
    NorvaneMachineWorkerPatchTable(flavor);
  }
}

std::vector<std::string> CatalogueEntryNames() {
  std::vector<std::string> names;
  // Generic because the tables hold different entry types. For the two kubeadm tables it gets the
  // items of each group, so group names do not appear in the result.
  auto add_entries = [&names](const auto& entries) {
    for (const auto& e : entries) names.push_back(e.Name);
  };
  // No version is applied here, so entries that a given version would not select are listed too.
  for (std::string_view flavor : kFlavors) {
    for (const auto& g : KcpPatchTable(flavor)) add_entries(g.Items);
    for (const auto& g : KubeadmConfigPatchTable(flavor)) add_entries(g.Items);
    add_entries(NorvaneClusterPatchTable(flavor));
    add_entries(NorvaneMachineControlPlanePatchTable(flavor));
    add_entries(NorvaneMachineWorkerPatchTable(flavor));
  }
  return names;
}

Status Apply(const KCPPatch& group, const Context& ctx, std::string_view flavor, const semver::Version& version,
             api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars, const runtime::HolderReference& holder) {
  // Flavor and version are passed on because the group still has to select its items; the entry
  // overloads below do without them.
  return ApplyGroup(group, "KubeadmControlPlaneTemplate", ctx, flavor, version, tpl, vars, holder);
}

Status Apply(const KubeadmConfigPatch& group, const Context& ctx, std::string_view flavor,
             const semver::Version& version, api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
             const runtime::HolderReference& holder) {
  return ApplyGroup(group, "KubeadmConfigTemplate", ctx, flavor, version, tpl, vars, holder);
}

Status Apply(const NorvaneClusterPatch& entry, const Context& ctx, api::NorvaneClusterTemplate& tpl,
             const VariableMap& vars, const runtime::HolderReference& holder) {
  return ApplyEntry(entry, "NorvaneClusterTemplate", ctx, tpl, vars, holder);
}

Status Apply(const NorvaneMachinePatch& entry, const Context& ctx, api::NorvaneMachineTemplate& tpl,
             const VariableMap& vars, const runtime::HolderReference& holder) {
  return ApplyEntry(entry, "NorvaneMachineTemplate", ctx, tpl, vars, holder);
}

Status ApplyGroups(const std::vector<KCPPatch>& groups, const Context& ctx, std::string_view flavor,
                   const semver::Version& version, api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                   const runtime::HolderReference& holder) {
  // Selects whole groups here; Apply then selects the items within each. Calling this directly
  // skips the jinja check, which only the driver adds.
  return RunAll(SelectPatches(groups, flavor, version),
                [&](const KCPPatch& g) { return Apply(g, ctx, flavor, version, tpl, vars, holder); });
}

Status ApplyEntries(const std::vector<NorvaneMachinePatch>& entries, const Context& ctx, std::string_view flavor,
                    const semver::Version& version, api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                    const runtime::HolderReference& holder) {
  return RunAll(SelectEntries(entries, flavor, version),
                [&](const NorvaneMachinePatch& e) { return Apply(e, ctx, tpl, vars, holder); });
}

Status ApplyAllKCPPatches(const Context& ctx, std::string_view flavor, const semver::Version& version,
                          api::KubeadmControlPlaneTemplate& tpl, const VariableMap& vars,
                          const runtime::HolderReference& holder) {
  // The check wraps the whole run and not each group, so markup is judged on the final user data.
  // The path names where this kind keeps its kubeadm settings, one level deeper than in
  // KubeadmConfigTemplate.
  return WithoutNewJinjaMarkup(tpl, "spec.template.spec.kubeadmConfigSpec", "KubeadmControlPlaneTemplate", vars, [&] {
    return ApplyGroups(KcpPatchTable(flavor), ctx, flavor, version, tpl, vars, holder);
  });
}

Status ApplyAllKubeadmConfigPatches(const Context& ctx, std::string_view flavor, const semver::Version& version,
                                    api::KubeadmConfigTemplate& tpl, const VariableMap& vars,
                                    const runtime::HolderReference& holder) {
  return WithoutNewJinjaMarkup(tpl, "spec.template.spec", "KubeadmConfigTemplate", vars, [&] {
    return RunAll(SelectPatches(KubeadmConfigPatchTable(flavor), flavor, version),
                  [&](const KubeadmConfigPatch& g) { return Apply(g, ctx, flavor, version, tpl, vars, holder); });
  });
}

Status ApplyAllNorvaneClusterPatches(const Context& ctx, std::string_view flavor, const semver::Version& version,
                                     api::NorvaneClusterTemplate& tpl, const VariableMap& vars,
                                     const runtime::HolderReference& holder) {
  // Infrastructure templates are run without the jinja comparison that wraps the kubeadm drivers.
  return RunAll(SelectEntries(NorvaneClusterPatchTable(flavor), flavor, version),
                [&](const NorvaneClusterPatch& e) { return Apply(e, ctx, tpl, vars, holder); });
}

Status ApplyAllNorvaneMachineControlPlanePatches(const Context& ctx, std::string_view flavor,
                                                 const semver::Version& version, api::NorvaneMachineTemplate& tpl,
                                                 const VariableMap& vars, const runtime::HolderReference& holder) {
  // Control-plane and worker machines share one template type and one runner; only the table
  // differs.
  return ApplyEntries(NorvaneMachineControlPlanePatchTable(flavor), ctx, flavor, version, tpl, vars, holder);
}

Status ApplyAllNorvaneMachineWorkerPatches(const Context& ctx, std::string_view flavor, const semver::Version& version,
                                           api::NorvaneMachineTemplate& tpl, const VariableMap& vars,
                                           const runtime::HolderReference& holder) {
  return ApplyEntries(NorvaneMachineWorkerPatchTable(flavor), ctx, flavor, version, tpl, vars, holder);
}

}  // namespace orlan::patches
