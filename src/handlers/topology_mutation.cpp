/*
 * Changes one decoded template in place by running the patch driver of its kind. MutateTemplate
 * finds the route in kRoutes and RunDriver calls the driver, directly for v1beta1 and Norvane
 * templates. A v1beta2 kubeadm template takes a detour: it is copied into v1beta1 form, the
 * v1beta1 driver patches the copy, and the differences are carried back into the original object.
 * That way back depends on its order: snapshot, driver, removal of v1beta1-only fields, merge,
 * then the translated fields.
 */
#include "handlers/topology_mutation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "api/codec.hpp"
#include "api/schema.hpp"
#include "patches/patches.hpp"
#include "util/duration.hpp"
#include "util/log_format.hpp"

namespace orlan::handlers {
namespace {

using api::TemplateKind;

// The routing table: the log line, driver and error message of each kind.
struct Route {
  // Together with control_plane this is the lookup key of MutateTemplate.
  TemplateKind kind;
  bool control_plane;  // for machine templates: the control-plane list
  std::string_view patching;
  std::string_view error;
};

// The machine template stands here twice and is told apart by control_plane. The other kinds must
// keep false, because MutateTemplate computes false for them and a row with true would not match.
constexpr Route kRoutes[] = {
    {TemplateKind::kKubeadmControlPlaneTemplateV1Beta1, false, "Patching KubeadmControlPlaneTemplate ...",
     "error patching KubeadmControlPlaneTemplate ..."},
    {TemplateKind::kKubeadmControlPlaneTemplateV1Beta2, false, "Patching KubeadmControlPlaneTemplate (v1beta2) ...",
     "error patching KubeadmControlPlaneTemplate (v1beta2) ..."},
    {TemplateKind::kKubeadmConfigTemplateV1Beta1, false, "Patching KubeadmConfigTemplate ...",
     "error patching KubeadmConfigTemplate ..."},
    {TemplateKind::kKubeadmConfigTemplateV1Beta2, false, "Patching KubeadmConfigTemplate (v1beta2) ...",
     "error patching KubeadmConfigTemplate (v1beta2) ..."},
    {TemplateKind::kNorvaneClusterTemplate, false, "Patching NorvaneClusterTemplate ...",
     "error patching NorvaneClusterTemplate ..."},
    {TemplateKind::kNorvaneMachineTemplate, true, "Patching NorvaneMachineTemplate for ControlPlane ...",
     "error patching NorvaneMachineTemplate ..."},
    {TemplateKind::kNorvaneMachineTemplate, false, "Patching NorvaneMachineTemplate for Worker ...",
     "error patching NorvaneMachineTemplate ..."},
};

Status RunDriver(const Context& ctx, std::string_view flavor, const semver::Version& version, const Route& route,
                 json::object& obj, const VariableMap& vars, const runtime::HolderReference& holder) {
  // The typed templates are wrappers that work on obj itself, so what a driver changes through t
  // is changed in the caller's object and nothing has to be copied back.
  switch (route.kind) {
    case TemplateKind::kKubeadmControlPlaneTemplateV1Beta1: {
      api::KubeadmControlPlaneTemplate t(obj);
      return patches::ApplyAllKCPPatches(ctx, flavor, version, t, vars, holder);
    }
    case TemplateKind::kKubeadmControlPlaneTemplateV1Beta2:
      return applyKCPPatchesV1Beta2(ctx, flavor, version, obj, vars, holder);
    case TemplateKind::kKubeadmConfigTemplateV1Beta1: {
      api::KubeadmConfigTemplate t(obj);
      return patches::ApplyAllKubeadmConfigPatches(ctx, flavor, version, t, vars, holder);
    }
    case TemplateKind::kKubeadmConfigTemplateV1Beta2:
      return applyKubeadmConfigPatchesV1Beta2(ctx, flavor, version, obj, vars, holder);
    case TemplateKind::kNorvaneClusterTemplate: {
      api::NorvaneClusterTemplate t(obj);
      return patches::ApplyAllNorvaneClusterPatches(ctx, flavor, version, t, vars, holder);
    }
    case TemplateKind::kNorvaneMachineTemplate: {
      api::NorvaneMachineTemplate t(obj);
      // Both machine rows arrive at this case; the flag of the matched route picks the driver.
      return route.control_plane
                 ? patches::ApplyAllNorvaneMachineControlPlanePatches(ctx, flavor, version, t, vars, holder)
                 : patches::ApplyAllNorvaneMachineWorkerPatches(ctx, flavor, version, t, vars, holder);
    }
    case TemplateKind::kOther: break;
  }
  return Ok();
}

// Replaces members of `dst` by those of `src`, records member by member; a
// member that `dst` lacks is added only when it is not an empty record or list
// (the v1beta2 records reject those), an explicit empty taints list excepted.
bool PruneEmpty(json::value& v, std::string_view key) {
  // Works from the leaves up: a record is judged after its own members were pruned. In
  // {"a":{"b":{}}} first b goes, then a, and the result true tells the caller to drop the whole
  // record.
  if (v.is_object()) {
    auto& o = v.get_object();
    for (auto it = o.begin(); it != o.end();) {
      if (PruneEmpty(it->value(), it->key())) {
        it = o.erase(it);
      } else {
        ++it;
      }
    }
    return o.empty();
  }
  if (v.is_array()) {
    // Elements are pruned inside but keep their place even when they end up empty, so [{}] stays a
    // list of one and positions do not shift.
    for (auto& e : v.get_array()) PruneEmpty(e, {});
    // kubeadm reads a missing taints list as its default control-plane taint and an empty one as
    // no taint, so dropping the empty list would change its meaning.
    return v.get_array().empty() && key != "taints";
  }
  // Scalars are kept whatever they hold, including null, an empty string, 0 and false.
  return false;
}

// Members found in dst alone stay, records are merged by recursion, and lists are replaced whole.
// With dst {"a":{"x":1,"y":2}} and src {"a":{"x":3}} the result is {"a":{"x":3,"y":2}}. Values are
// moved out of src, so it must not be read afterwards.
void MergeOnto(json::object& dst, json::object& src) {
  for (auto& kv : src) {
    auto it = dst.find(kv.key());
    if (it == dst.end()) {
      // The call also prunes inside the value, so a new member {"x":1,"y":{}} arrives in dst as
      // {"x":1}.
      if (!PruneEmpty(kv.value(), kv.key())) dst[kv.key()] = std::move(kv.value());
      continue;
    }
    if (it->value().is_object() && kv.value().is_object()) {
      MergeOnto(it->value().get_object(), kv.value().get_object());
    } else if (!(it->value() == kv.value())) {
      // Reached for a changed scalar or list, or a change of type. Nothing is pruned here, so a
      // list that dst already has can become an empty one.
      it->value() = std::move(kv.value());
    }
  }
}

// Members the patches removed (present before, absent after) are removed from
// the v1beta2 object too: a v1beta1 list or map that a patch emptied is left
// out of its encoding, and would otherwise keep its old v1beta2 value.
void RemoveDeleted(const json::object& before, const json::object& after, json::object& dst) {
  // With before {"a":1,"b":2}, after {"a":1} and dst {"a":1,"b":2,"c":3}, b is erased. Member c
  // stays: it was not in the snapshot, so its absence from after says nothing about the patches.
  for (const auto& kv : before) {
    auto a = after.find(kv.key());
    auto d = dst.find(kv.key());
    if (d == dst.end()) continue;
    if (a == after.end()) {
      dst.erase(d);
    } else if (kv.value().is_object() && a->value().is_object() && d->value().is_object()) {
      RemoveDeleted(kv.value().get_object(), a->value().get_object(), d->value().get_object());
    }
  }
}

// The v1beta1 copy of a v1beta2 kubeadm template, its argument lists as maps.
Result<json::value> ToV1Beta1(const json::object& tpl, bool control_plane, std::string_view kind) {
  // Works on a deep copy, so the v1beta2 template is unchanged if the conversion fails.
  json::value v1(tpl);
  // Must come before the shape check below, which expects the v1beta1 form with arguments as maps.
  walkExtraArgs(v1, ArgsDirection::kArrayToMap);
  std::string where;
  const api::Shape& shape =
      control_plane ? api::KubeadmControlPlaneTemplateShape(false) : api::KubeadmConfigTemplateShape(false);
  if (!api::Conforms(v1, shape, where)) {
    return Fail(Wrap(fmt::format("unmarshal to v1beta1 {}", kind), api::CannotUnmarshalShape(where, kind)));
  }
  return v1;
}

// The v1beta1 members that v1beta2 holds elsewhere, taken out of the v1beta1
// copy before it is merged back, so that they never leak into a v1beta2 patch.
struct V1Beta1OnlyFields {
  std::optional<json::value> certificates_expiry_days;  // spec.template.spec.rolloutBefore
  std::optional<std::string> timeout_for_control_plane;  // clusterConfiguration.apiServer
};

// Has to run after the driver, which may set these fields, and before MergeBack, which would copy
// them into the v1beta2 object under their v1beta1 names.
V1Beta1OnlyFields TakeV1Beta1OnlyFields(const api::KubeadmControlPlaneTemplate& v1tpl) {
  V1Beta1OnlyFields out;
  json::object& template_spec = v1tpl.MutableTemplateSpec().Json();  // present: made before the driver ran
  if (json::object* rollout = FindObject(template_spec, "rolloutBefore")) {
    if (auto it = rollout->find("certificatesExpiryDays"); it != rollout->end()) {
      // Copied, not referenced: the record that holds the value is erased just below.
      out.certificates_expiry_days = it->value();
    }
  }
  template_spec.erase("rolloutBefore");
  // The Find calls do not create missing levels, so looking for the timeout adds no empty
  // apiServer record to the copy.
  if (auto spec = v1tpl.FindSpec()) {
    if (auto cluster = spec->FindClusterConfiguration()) {
      if (auto api_server = cluster->FindAPIServer()) {
        json::object& o = api_server->Json();
        if (const json::string* t = FindString(o, "timeoutForControlPlane")) {
          out.timeout_for_control_plane = std::string(*t);
        }
        o.erase("timeoutForControlPlane");
      }
    }
  }
  return out;
}

// Brings the patched v1beta1 copy back into the v1beta2 object: members the
// patches removed go, argument maps become lists again, the rest is merged.
void MergeBack(const json::object& before, json::value& v1, json::object& tpl) {
  // Must run while v1 still holds its arguments as maps, the form of the snapshot. In tpl they are
  // lists, which RemoveDeleted does not enter, so a single removed argument disappears when
  // MergeOnto replaces the whole list.
  RemoveDeleted(before, v1.get_object(), tpl);
  walkExtraArgs(v1, ArgsDirection::kMapToArray);
  // Moves the values out of v1; the copy is spent after this call.
  MergeOnto(tpl, v1.get_object());
}

// Serves the round-trip log lines. A missing spec, a missing member or one that is not a list
// counts as 0.
std::size_t PreKubeadmCommandCount(const api::KubeadmControlPlaneTemplate& tpl) {
  auto spec = tpl.FindSpec();
  if (!spec) return 0;
  const json::value* list = spec->Json().if_contains("preKubeadmCommands");
  return list != nullptr && list->is_array() ? list->get_array().size() : 0;
}

// rolloutBefore.certificatesExpiryDays of v1beta1 is rollout.before of v1beta2.
void WriteRolloutBefore(const Context& ctx, const api::KubeadmControlPlaneTemplate& v2tpl,
                        const std::optional<json::value>& expiry) {
  // An expiry that is absent or not an integer writes nothing, so no empty rollout record is
  // created for it.
  if (!expiry || !(expiry->is_int64() || expiry->is_uint64())) return;
  json::object& before = EnsureObject(EnsureObject(v2tpl.MutableTemplateSpec().Json(), "rollout"), "before");
  before["certificatesExpiryDays"] = *expiry;
  ctx.logger.Info("[v1b2-roundtrip] translated RolloutBefore.CertificatesExpiryDays to Rollout.Before",
                  {{"certificatesExpiryDays", static_cast<long long>(expiry->to_number<int64_t>())}});
}

// apiServer.timeoutForControlPlane of v1beta1 is the health-check timeout, in
// whole seconds within int32, of the v1beta2 init and join configurations.
void WriteHealthCheckTimeout(const Context& ctx, const api::KubeadmControlPlaneTemplate& v2tpl,
                             const std::optional<std::string>& timeout) {
  if (!timeout) return;
  auto ns = duration::Parse(*timeout);
  // A timeout that does not parse as a duration is skipped without an error, and the v1beta2
  // timeouts stay as they were merged.
  if (!ns) return;
  // The division drops the fraction: 1m30.5s becomes 90 seconds and 500ms becomes 0.
  int64_t seconds = *ns / duration::kSecond;
  // 2147483648 is the first value past int32, so it and anything above become 2147483647 instead
  // of a number that the v1beta2 field cannot hold.
  if (seconds >= 2147483648LL) {
    ctx.logger.Info("[v1b2-roundtrip] TimeoutForControlPlane exceeds int32 range, clamping to math.MaxInt32",
                    {{"originalSeconds", static_cast<long long>(seconds)}});
    seconds = 2147483647LL;
  }
  api::KubeadmConfigSpec spec = v2tpl.MutableSpec();
  // kubeadm uses the init configuration on the first control-plane node and the join configuration
  // on the later ones, so the single v1beta1 setting must be written to both.
  EnsureObject(spec.MutableInitConfiguration().Json(), "timeouts")["controlPlaneComponentHealthCheckSeconds"] = seconds;
  EnsureObject(spec.MutableJoinConfiguration().Json(), "timeouts")["controlPlaneComponentHealthCheckSeconds"] = seconds;
  ctx.logger.Info(
      "[v1b2-roundtrip] translated APIServer.TimeoutForControlPlane to "
      "Timeouts.ControlPlaneComponentHealthCheckSeconds",
      {{"seconds", static_cast<long long>(seconds)}});
}

}  // namespace

// Cluster API supplies builtin.controlPlane for control-plane templates, which is what tells the
// two uses of a machine template apart. A builtin that is missing, does not parse or is not an
// object gives false, so the template is then patched as a worker.
bool IsControlPlaneMachineTemplate(const VariableMap& vars) {
  const VariableValue* builtin = vars.Lookup("builtin");
  if (builtin == nullptr) return false;
  const Result<const json::value*> parsed = builtin->Parsed();
  if (!parsed || !(*parsed)->is_object()) return false;
  const json::object* cp = FindObject((*parsed)->get_object(), "controlPlane");
  return cp != nullptr && FindString(*cp, "version") != nullptr;
}

// Runs at most one driver, that of the first matching route. A failed driver is logged and its
// status returned; with the kinds patched in place, the object may by then hold some of the
// changes.
Status MutateTemplate(const Context& ctx, std::string_view flavor, std::string_view version_text,
                      const semver::Version& version, api::DecodedObject& object, const VariableMap& vars,
                      const runtime::HolderReference& holder) {
  const log::Logger& logger = ctx.logger;
  logger.Info(log::Formatted("HolderRef: {}", holder));
  logger.Info(log::Formatted("Flavor: {}, ClusterClass Version: {}", flavor, version_text));
  logger.Info("Variables: ");
  if (logger.Enabled(5)) {
    // Names alone are logged, without their values.
    for (const auto& [name, value] : vars) logger.InfoV(5, name);
  }
  // Kinds without a driver pass through unchanged and count as success. The object check is needed
  // because get_object is called below.
  if (object.kind == TemplateKind::kOther || !object.object.is_object()) return Ok();

  // False for all other kinds, whatever the variables say, to agree with their rows in kRoutes.
  const bool control_plane =
      object.kind == TemplateKind::kNorvaneMachineTemplate && IsControlPlaneMachineTemplate(vars);
  for (const auto& route : kRoutes) {
    if (route.kind != object.kind || route.control_plane != control_plane) continue;
    logger.Info(route.patching);
    if (auto s = RunDriver(ctx, flavor, version, route, object.object.get_object(), vars, holder); !s) {
      logger.Error(s.error(), route.error);
      return s;
    }
    return Ok();
  }
  return Ok();
}

// Finds the members by name at any depth, but descends through objects only: a list and what it
// holds are left as they are. Values already in the wanted form are skipped, so a second walk in
// the same direction changes nothing.
void walkExtraArgs(json::value& node, ArgsDirection direction) {
  if (!node.is_object()) return;
  for (auto& kv : node.get_object()) {
    if (kv.key() != "extraArgs" && kv.key() != "kubeletExtraArgs") {
      walkExtraArgs(kv.value(), direction);
      continue;
    }
    json::value& v = kv.value();
    if (direction == ArgsDirection::kMapToArray) {
      if (!v.is_object()) continue;
      // Map order is not kept: the list is sorted by name.
      std::vector<std::pair<std::string_view, const json::value*>> entries;
      // The entries point into the map that v still holds, so v may be replaced only after the
      // list has copied them.
      for (const auto& e : v.get_object()) entries.emplace_back(e.key(), &e.value());
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // Using the storage of v lets the assignment below take over the list's memory; with
      // different storage the elements would be copied.
      json::array list(v.storage());
      list.reserve(entries.size());
      // {"v":"2","a":"1"} becomes [{"name":"a","value":"1"},{"name":"v","value":"2"}].
      for (const auto& [name, value] : entries) {
        list.emplace_back(json::object({{"name", name}, {"value", *value}}, v.storage()));
      }
      v = std::move(list);
    } else {
      if (!v.is_array()) continue;
      json::object map(v.storage());
      for (const auto& e : v.get_array()) {
        if (!e.is_object()) continue;
        const auto& o = e.get_object();
        std::string_view name = StringOr(o, "name");
        // A map has no place for an argument without a name, so such an entry is dropped, as are
        // elements that are not objects.
        if (name.empty()) continue;
        // A repeated name keeps its last value: entries v=1 and v=2 end as {"v":"2"}.
        map[name] = StringOr(o, "value");
      }
      v = std::move(map);
    }
  }
}

// Text form of the walk: the input is parsed, reshaped and written out again, and a parse error is
// returned as the failure.
Result<std::string> transformExtraArgsArrayToMap(std::string_view json_text) {
  auto v = ParseJson(json_text);
  if (!v) return Fail(v.error());
  walkExtraArgs(*v, ArgsDirection::kArrayToMap);
  return json::serialize(*v);
}

Result<std::string> transformExtraArgsMapToArray(std::string_view json_text) {
  auto v = ParseJson(json_text);
  if (!v) return Fail(v.error());
  walkExtraArgs(*v, ArgsDirection::kMapToArray);
  return json::serialize(*v);
}

Status applyKCPPatchesV1Beta2(const Context& ctx, std::string_view flavor, const semver::Version& version,
                              json::object& tpl, const VariableMap& vars, const runtime::HolderReference& holder) {
  return AdaptKCPV1Beta2(ctx, tpl, [&](api::KubeadmControlPlaneTemplate& v1tpl) {
    return patches::ApplyAllKCPPatches(ctx, flavor, version, v1tpl, vars, holder);
  });
}

// tpl is first written in MergeBack, so a failed conversion or driver leaves the template as it
// came.
Status AdaptKCPV1Beta2(const Context& ctx, json::object& tpl, const KCPDriver& driver) {
  auto v1 = ToV1Beta1(tpl, true, "KubeadmControlPlaneTemplate");
  if (!v1) return Fail(v1.error());
  json::object& root = v1->get_object();
  api::KubeadmControlPlaneTemplate v1tpl(root);
  v1tpl.MutableSpec().MutableClusterConfiguration();  // present, possibly empty, as in the typed v1beta1 record
  // The snapshot must follow the line above and precede the driver. It then shows what the driver
  // removed, including an emptied clusterConfiguration. A configuration that was created here and
  // stayed empty is pruned by MergeOnto when tpl has none.
  const json::object before = root;

  if (auto s = driver(v1tpl); !s) return s;
  ctx.logger.Info("[v1b2-roundtrip] after ApplyAllKCPPatches",
                  {{"preKubeadmCommands-count", PreKubeadmCommandCount(v1tpl)}});

  const V1Beta1OnlyFields moved = TakeV1Beta1OnlyFields(v1tpl);
  MergeBack(before, *v1, tpl);
  api::KubeadmControlPlaneTemplate v2tpl(tpl);
  ctx.logger.Info("[v1b2-roundtrip] after unmarshal back to v1beta2",
                  {{"preKubeadmCommands-count", PreKubeadmCommandCount(v2tpl)}});
  // Both writes come after the merge, so the translated values win over what the copy brought back
  // for rollout and timeouts.
  WriteRolloutBefore(ctx, v2tpl, moved.certificates_expiry_days);
  WriteHealthCheckTimeout(ctx, v2tpl, moved.timeout_for_control_plane);
  return Ok();
}

Status applyKubeadmConfigPatchesV1Beta2(const Context& ctx, std::string_view flavor, const semver::Version& version,
                                        json::object& tpl, const VariableMap& vars,
                                        const runtime::HolderReference& holder) {
  return AdaptKubeadmConfigV1Beta2(tpl, [&](api::KubeadmConfigTemplate& v1tpl) {
    return patches::ApplyAllKubeadmConfigPatches(ctx, flavor, version, v1tpl, vars, holder);
  });
}

// The same round trip as for the control plane, but with no fields to translate: snapshot, driver,
// merge. An early return leaves tpl untouched.
Status AdaptKubeadmConfigV1Beta2(json::object& tpl, const KubeadmConfigDriver& driver) {
  auto v1 = ToV1Beta1(tpl, false, "KubeadmConfigTemplate");
  if (!v1) return Fail(v1.error());
  const json::object before = v1->get_object();
  api::KubeadmConfigTemplate v1tpl(v1->get_object());
  if (auto s = driver(v1tpl); !s) return s;
  MergeBack(before, *v1, tpl);
  return Ok();
}

}  // namespace orlan::handlers
