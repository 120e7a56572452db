/*
 * Turns variable lists into maps and combines maps, giving the builtin variable special treatment:
 * where other variables are replaced by name, builtins are merged member by member. The merge
 * decodes the earlier builtin into a Builtins record, decodes the later one over it and encodes
 * the result. RequestVariables holds the request's map and the memory for memos and merged values,
 * and ForItem adds one item's variables to it. The request's builtin is decoded once and its
 * record copied for each merge. MergeBuiltinVariables and MergeVariableMaps do the same work on
 * JSON texts and on finished maps.
 */
#include "topologymutation/variables.hpp"

#include <optional>
#include <string>

#include "api/codec.hpp"
#include "util/json.hpp"

namespace orlan::topologymutation {
namespace {

// The builtin record of the Runtime SDK. Decoding overlays a JSON value onto
// the record; encoding leaves out empty members the way its JSON tags do.
using api::Field;
using api::JsonRecord;
using StringMap = api::OrderedMap<std::string>;

struct ObjectMeta {
  StringMap labels;
  StringMap annotations;
  // The records below are described to the codec in this way: each Field ties a JSON name to a
  // member, so a new member needs its entry here as well.
  static constexpr auto JsonFields() {
    return JsonRecord<ObjectMeta>("v1beta1.ObjectMeta", Field("labels", &ObjectMeta::labels),
                                  Field("annotations", &ObjectMeta::annotations));
  }
};

struct NameRef {
  std::string name;
  static constexpr auto JsonFields() { return JsonRecord<NameRef>("NameBuiltins", Field("name", &NameRef::name)); }
};

struct Bootstrap {
  std::optional<NameRef> configRef;
  static constexpr auto JsonFields() {
    return JsonRecord<Bootstrap>("MachineBootstrapBuiltins", Field("configRef", &Bootstrap::configRef));
  }
};

struct Topology {
  std::string version;
  // "class" is a C++ keyword, so the member has an underscore and the Field entry supplies the
  // JSON name. The same goes for namespace_ in Cluster.
  std::string class_;
  std::string classNamespace;
  static constexpr auto JsonFields() {
    return JsonRecord<Topology>("ClusterTopologyBuiltins", Field("version", &Topology::version),
                                Field("class", &Topology::class_), Field("classNamespace", &Topology::classNamespace));
  }
};

struct Network {
  // Optional, so that an empty domain can be told from an absent one.
  std::optional<std::string> serviceDomain;
  std::vector<std::string> services;
  std::vector<std::string> pods;
  std::string ipFamily;
  static constexpr auto JsonFields() {
    return JsonRecord<Network>("ClusterNetworkBuiltins", Field("serviceDomain", &Network::serviceDomain),
                               Field("services", &Network::services), Field("pods", &Network::pods),
                               Field("ipFamily", &Network::ipFamily));
  }
};

struct Cluster {
  std::string name;
  std::string uid;
  std::string namespace_;
  std::optional<ObjectMeta> metadata;
  std::optional<Topology> topology;
  std::optional<Network> network;
  static constexpr auto JsonFields() {
    return JsonRecord<Cluster>("ClusterBuiltins", Field("name", &Cluster::name), Field("uid", &Cluster::uid),
                               Field("namespace", &Cluster::namespace_), Field("metadata", &Cluster::metadata),
                               Field("topology", &Cluster::topology), Field("network", &Cluster::network));
  }
};

struct ControlPlaneMachineTemplate {
  // Not optional, unlike the one in MachineSet: a machine template that is present holds a
  // reference, if perhaps one with an empty name.
  NameRef infrastructureRef;
  static constexpr auto JsonFields() {
    return JsonRecord<ControlPlaneMachineTemplate>(
        "ControlPlaneMachineTemplateBuiltins",
        Field("infrastructureRef", &ControlPlaneMachineTemplate::infrastructureRef));
  }
};

struct ControlPlane {
  std::string version;
  std::optional<ObjectMeta> metadata;
  std::string name;
  std::optional<int64_t> replicas;
  std::optional<ControlPlaneMachineTemplate> machineTemplate;
  static constexpr auto JsonFields() {
    return JsonRecord<ControlPlane>("ControlPlaneBuiltins", Field("version", &ControlPlane::version),
                                    Field("metadata", &ControlPlane::metadata), Field("name", &ControlPlane::name),
                                    Field("replicas", &ControlPlane::replicas),
                                    Field("machineTemplate", &ControlPlane::machineTemplate));
  }
};

// A machine deployment or a machine pool.
struct MachineSet {
  std::string version;
  std::optional<ObjectMeta> metadata;
  std::string class_;
  std::string name;
  std::string topologyName;
  // Optional, so that a count of 0 stays distinct from no count.
  std::optional<int64_t> replicas;
  std::optional<Bootstrap> bootstrap;
  std::optional<NameRef> infrastructureRef;
  static constexpr auto JsonFields() {
    // This type name stands for machine pools too, as both use the one record.
    return JsonRecord<MachineSet>("MachineDeploymentBuiltins", Field("version", &MachineSet::version),
                                  Field("metadata", &MachineSet::metadata), Field("class", &MachineSet::class_),
                                  Field("name", &MachineSet::name), Field("topologyName", &MachineSet::topologyName),
                                  Field("replicas", &MachineSet::replicas), Field("bootstrap", &MachineSet::bootstrap),
                                  Field("infrastructureRef", &MachineSet::infrastructureRef));
  }
};

struct Builtins {
  std::optional<Cluster> cluster;
  std::optional<ControlPlane> controlPlane;
  std::optional<MachineSet> machineDeployment;
  std::optional<MachineSet> machinePool;
  static constexpr auto JsonFields() {
    return JsonRecord<Builtins>(
        "v1alpha1.Builtins", Field("cluster", &Builtins::cluster), Field("controlPlane", &Builtins::controlPlane),
        Field("machineDeployment", &Builtins::machineDeployment), Field("machinePool", &Builtins::machinePool));
  }
};

constexpr std::string_view kMergeFailure = "failed to unmarshal builtin variable";

// Overlays each value in turn onto one builtin record and encodes the result
// (in `sp`'s storage).
template <class Values, class ParsedOf>
Result<json::value> MergeBuiltins(const Values& values, ParsedOf parsed_of, json::storage_ptr sp = {}) {
  // One record takes the values in order, so later ones win where they overlap: a first value with
  // "cluster" and a second with "controlPlane" leave both set. With no values the empty record is
  // encoded.
  Builtins merged;
  for (const auto& value : values) {
    // `parsed_of` hands over the parsed JSON or its parse error, so parse and decode failures get
    // the same prefix here.
    const Result<const json::value*> parsed = parsed_of(value);
    if (!parsed) return FailWrap(kMergeFailure, parsed.error());
    if (auto s = api::DecodeInto(**parsed, merged, api::Dialect::kBuiltin); !s)
      return FailWrap(kMergeFailure, s.error());
  }
  return api::Encode(merged, std::move(sp));
}

// The memo key of a builtin value decoded onto an empty builtin record.
constexpr std::string_view kBuiltinRecordKey = "builtin record";

// `value` (an item's builtin) merged over `base` (the request's), as one value
// (in `sp`'s storage, its memo in `memo_memory`): the record `base` decodes to
// (decoded once in the request, its memo, however many items share it) with
// `value` decoded over a copy of it, as MergeBuiltins does.
Result<VariableValue> MergedBuiltin(const VariableValue& base, const VariableValue& value, json::storage_ptr sp,
                                    std::pmr::memory_resource* memo_memory) {
  constexpr std::string_view kContext = "failed to merge builtin variables";
  // The memo holds a Result, so a failed decode is kept as well as a good one, and later items
  // that share this base get the same error.
  const Result<Builtins>& base_record = base.Memo<Result<Builtins>>(kBuiltinRecordKey, [&]() -> Result<Builtins> {
    Builtins record;
    const Result<const json::value*> parsed = base.Parsed();
    if (!parsed) return Fail(parsed.error());
    if (auto s = api::DecodeInto(**parsed, record, api::Dialect::kBuiltin); !s) return Fail(std::move(s.error()));
    return record;
  });
  if (!base_record) return FailWrap(kContext, Wrap(kMergeFailure, base_record.error()));
  // A copy, because `base_record` refers to the shared memo: decoding into that would carry one
  // item's values over to the next.
  Builtins merged = *base_record;
  const Result<const json::value*> parsed = value.Parsed();
  if (!parsed) return FailWrap(kContext, Wrap(kMergeFailure, parsed.error()));
  if (auto s = api::DecodeInto(**parsed, merged, api::Dialect::kBuiltin); !s) {
    return FailWrap(kContext, Wrap(kMergeFailure, std::move(s.error())));
  }
  return VariableValue::FromParsed(api::Encode(merged, std::move(sp)), memo_memory);
}

}  // namespace

namespace {

VariableMap::Map ToPlainMap(const std::vector<runtime::Variable>& variables,
                            std::pmr::memory_resource* memo_memory = nullptr) {
  VariableMap::Map m;
  // A name that occurs twice keeps its last value. This holds for the builtin as well: within one
  // list it is replaced, not merged.
  for (const auto& v : variables) {
    // When `raw` is set it is used and `value` is not looked at. The memo memory is passed on for
    // raw values alone.
    if (v.raw != nullptr) {
      m.insert_or_assign(v.name, VariableValue(*v.raw, memo_memory));
    } else {
      m.insert_or_assign(v.name, VariableValue(v.value));
    }
  }
  return m;
}

}  // namespace

VariableMap ToMap(const std::vector<runtime::Variable>& variables) { return VariableMap(ToPlainMap(variables)); }

// The map's values are given the address of memo_memory_, so that member has to be declared before
// map_: members are initialised in declaration order and destroyed in reverse.
RequestVariables::RequestVariables(const std::vector<runtime::Variable>& variables)
    : map_(ToPlainMap(variables, &memo_memory_)) {}

Result<VariableMap> RequestVariables::ForItem(const std::vector<runtime::Variable>& variables) const {
  VariableMap::Map own = ToPlainMap(variables, &memo_memory_);
  // A merge is needed when both the request and the item have a builtin. If the item alone has
  // one, it stays as it came, not decoded or checked here.
  if (auto it = own.find(kBuiltinVariable); it != own.end()) {
    if (const VariableValue* base = map_.Lookup(kBuiltinVariable)) {
      // The merged value lives in arena_ and its memo in memo_memory_. A storage pointer made from
      // an address does not own the memory, so the returned map must not outlive this object.
      Result<VariableValue> merged = MergedBuiltin(*base, it->second, &arena_, &memo_memory_);
      if (!merged) return Fail(std::move(merged.error()));
      // Replaces the item's own entry. map_ stays as it is, since other items build on it.
      it->second = std::move(*merged);
    }
  }
  return VariableMap(map_, std::move(own));
}

Result<std::string> MergeBuiltinVariables(const std::vector<std::string_view>& values) {
  // Parse errors are stored and reported in turn by the merge, so a bad third text does not hide a
  // second one that fails to decode.
  std::vector<Result<json::value>> parsed;
  parsed.reserve(values.size());
  for (std::string_view raw : values) parsed.push_back(ParseJson(raw));
  // Takes the element by reference and returns a pointer into `parsed`, which outlives the merge.
  // A copy taken here would leave that pointer dangling.
  ORLAN_ASSIGN_OR_RETURN(auto merged, MergeBuiltins(parsed, [](const Result<json::value>& p) -> Result<const json::value*> {
                           if (!p) return Fail(p.error());
                           return &*p;
                         }));
  return json::serialize(merged);
}

Result<VariableMap> MergeVariableMaps(const std::vector<const VariableMap*>& maps) {
  VariableMap result;
  if (maps.empty()) return result;
  // A single map is returned as it is, so its builtin is neither decoded nor checked.
  result = *maps.front();  // a plain copy, in order: no lookups
  for (std::size_t i = 1; i < maps.size(); ++i) {
    for (const auto& [name, value] : *maps[i]) {
      if (name == kBuiltinVariable) {
        // The base is the result so far, so three maps fold from the left: the second builtin goes
        // over the first, and the third over that merged value.
        if (const VariableValue* base = result.Lookup(name)) {
          // Default storage and no memo memory are used here, as there is no request whose memory
          // the result could share.
          Result<VariableValue> merged = MergedBuiltin(*base, value, {}, nullptr);
          if (!merged) return Fail(std::move(merged.error()));
          result.insert_or_assign(name, std::move(*merged));
          continue;
        }
      }
      // Reached by ordinary variables, where the later map wins, and by a builtin that no earlier
      // map had.
      result.insert_or_assign(name, value);
    }
  }
  return result;
}

}  // namespace orlan::topologymutation
