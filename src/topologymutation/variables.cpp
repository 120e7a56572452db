#include "topologymutation/variables.hpp"

#include <fmt/format.h>

#include "util/json.hpp"

namespace orlan::topologymutation {
namespace {

// The builtin record of the Runtime SDK as a field table. Decoding overlays a
// JSON value onto the record's state; encoding leaves out empty members the
// way the record's JSON tags do.
enum class Kind { kString, kStringPtr, kInt64Ptr, kStringList, kStringMap, kRecordPtr, kRecordValue };

struct Record;
struct Field {
  std::string_view name;
  Kind kind;
  const Record* record = nullptr;
};
struct Record {
  std::string_view go_name;
  std::vector<Field> fields;
};

const Record& Builtins() {
  static const Record object_meta{"v1beta1.ObjectMeta", {{"labels", Kind::kStringMap}, {"annotations", Kind::kStringMap}}};
  static const Record named_ref{"NameBuiltins", {{"name", Kind::kString}}};
  static const Record bootstrap{"MachineBootstrapBuiltins", {{"configRef", Kind::kRecordPtr, &named_ref}}};
  static const Record topology{"ClusterTopologyBuiltins",
                               {{"version", Kind::kString}, {"class", Kind::kString}, {"classNamespace", Kind::kString}}};
  static const Record network{"ClusterNetworkBuiltins",
                              {{"serviceDomain", Kind::kStringPtr},
                               {"services", Kind::kStringList},
                               {"pods", Kind::kStringList},
                               {"ipFamily", Kind::kString}}};
  static const Record cluster{"ClusterBuiltins",
                              {{"name", Kind::kString},
                               {"uid", Kind::kString},
                               {"namespace", Kind::kString},
                               {"metadata", Kind::kRecordPtr, &object_meta},
                               {"topology", Kind::kRecordPtr, &topology},
                               {"network", Kind::kRecordPtr, &network}}};
  static const Record cp_machine_template{"ControlPlaneMachineTemplateBuiltins",
                                          {{"infrastructureRef", Kind::kRecordValue, &named_ref}}};
  static const Record control_plane{"ControlPlaneBuiltins",
                                    {{"version", Kind::kString},
                                     {"metadata", Kind::kRecordPtr, &object_meta},
                                     {"name", Kind::kString},
                                     {"replicas", Kind::kInt64Ptr},
                                     {"machineTemplate", Kind::kRecordPtr, &cp_machine_template}}};
  static const Record machine_set{"MachineDeploymentBuiltins",
                                  {{"version", Kind::kString},
                                   {"metadata", Kind::kRecordPtr, &object_meta},
                                   {"class", Kind::kString},
                                   {"name", Kind::kString},
                                   {"topologyName", Kind::kString},
                                   {"replicas", Kind::kInt64Ptr},
                                   {"bootstrap", Kind::kRecordPtr, &bootstrap},
                                   {"infrastructureRef", Kind::kRecordPtr, &named_ref}}};
  static const Record builtins{"v1alpha1.Builtins",
                               {{"cluster", Kind::kRecordPtr, &cluster},
                                {"controlPlane", Kind::kRecordPtr, &control_plane},
                                {"machineDeployment", Kind::kRecordPtr, &machine_set},
                                {"machinePool", Kind::kRecordPtr, &machine_set}}};
  return builtins;
}

std::string_view JsonKind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::bool_: return "bool";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
    default: return "number";
  }
}

Error Mismatch(const json::value& v, std::string_view record, std::string_view field, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", JsonKind(v), record, field,
                           type));
}

Status Overlay(const json::value& in, const Record& rec, json::object& state);

Status OverlayField(const json::value& v, const Record& rec, const Field& f, json::object& state) {
  switch (f.kind) {
    case Kind::kString:
      if (v.is_null()) return Ok();
      if (!v.is_string()) return Fail(Mismatch(v, rec.go_name, f.name, "string"));
      state[f.name] = v;
      return Ok();
    case Kind::kStringPtr:
      if (v.is_null()) {
        state.erase(f.name);
        return Ok();
      }
      if (!v.is_string()) return Fail(Mismatch(v, rec.go_name, f.name, "string"));
      state[f.name] = v;
      return Ok();
    case Kind::kInt64Ptr:
      if (v.is_null()) {
        state.erase(f.name);
        return Ok();
      }
      if (!v.is_int64() && !(v.is_uint64() && v.get_uint64() <= INT64_MAX)) {
        return Fail(Mismatch(v, rec.go_name, f.name, "int64"));
      }
      state[f.name] = v.to_number<int64_t>();
      return Ok();
    case Kind::kStringList: {
      if (v.is_null()) {
        state.erase(f.name);
        return Ok();
      }
      if (!v.is_array()) return Fail(Mismatch(v, rec.go_name, f.name, "[]string"));
      json::array a;
      for (const auto& e : v.get_array()) {
        if (e.is_null()) {
          a.emplace_back("");
          continue;
        }
        if (!e.is_string()) return Fail(Mismatch(e, rec.go_name, f.name, "string"));
        a.push_back(e);
      }
      state[f.name] = std::move(a);
      return Ok();
    }
    case Kind::kStringMap: {
      if (v.is_null()) {
        state.erase(f.name);
        return Ok();
      }
      if (!v.is_object()) return Fail(Mismatch(v, rec.go_name, f.name, "map[string]string"));
      json::object& m = EnsureObject(state, f.name);
      for (const auto& kv : v.get_object()) {
        if (kv.value().is_null()) {
          m[kv.key()] = "";
          continue;
        }
        if (!kv.value().is_string()) return Fail(Mismatch(kv.value(), rec.go_name, f.name, "string"));
        m[kv.key()] = kv.value();
      }
      return Ok();
    }
    case Kind::kRecordPtr:
    case Kind::kRecordValue:
      if (v.is_null()) {
        if (f.kind == Kind::kRecordPtr) state.erase(f.name);
        return Ok();
      }
      if (!v.is_object()) return Fail(Mismatch(v, rec.go_name, f.name, f.record->go_name));
      return Overlay(v, *f.record, EnsureObject(state, f.name));
  }
  return Ok();
}

Status Overlay(const json::value& in, const Record& rec, json::object& state) {
  if (in.is_null()) return Ok();
  if (!in.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type {}", JsonKind(in), rec.go_name));
  }
  const auto& o = in.get_object();
  // Members are applied in the record's field order; unknown members are dropped.
  for (const auto& f : rec.fields) {
    auto it = o.find(f.name);
    if (it == o.end()) continue;
    if (auto s = OverlayField(it->value(), rec, f, state); !s) return s;
  }
  return Ok();
}

// The record's JSON: empty texts, lists, maps and absent pointers left out.
json::object Encode(const json::object& state, const Record& rec) {
  json::object out;
  for (const auto& f : rec.fields) {
    auto it = state.find(f.name);
    switch (f.kind) {
      case Kind::kString:
        if (it != state.end() && !it->value().get_string().empty()) out[f.name] = it->value();
        break;
      case Kind::kStringPtr:
      case Kind::kInt64Ptr:
        if (it != state.end()) out[f.name] = it->value();
        break;
      case Kind::kStringList:
        if (it != state.end() && !it->value().get_array().empty()) out[f.name] = it->value();
        break;
      case Kind::kStringMap:
        if (it != state.end() && !it->value().get_object().empty()) out[f.name] = it->value();
        break;
      case Kind::kRecordPtr:
        if (it != state.end()) out[f.name] = Encode(it->value().get_object(), *f.record);
        break;
      case Kind::kRecordValue:
        out[f.name] = Encode(it != state.end() ? it->value().get_object() : json::object(), *f.record);
        break;
    }
  }
  return out;
}

}  // namespace

VariableMap ToMap(const std::vector<runtime::Variable>& variables) {
  VariableMap m;
  for (const auto& v : variables) m.insert_or_assign(v.name, runtime::VariableText(v));
  return m;
}

Result<std::string> MergeBuiltinVariables(const std::vector<std::string_view>& values) {
  json::object state;
  for (auto raw : values) {
    auto parsed = ParseJson(raw);
    if (!parsed) return FailWrap("failed to unmarshal builtin variable", parsed.error());
    if (auto s = Overlay(*parsed, Builtins(), state); !s) return FailWrap("failed to unmarshal builtin variable", s.error());
  }
  return json::serialize(Encode(state, Builtins()));
}

Result<VariableMap> MergeVariableMaps(const std::vector<const VariableMap*>& maps) {
  VariableMap result;
  for (const VariableMap* m : maps) {
    for (const auto& [name, value] : *m) {
      if (name == kBuiltinVariable) {
        if (auto it = result.find(name); it != result.end()) {
          auto merged = MergeBuiltinVariables({it->second, value});
          if (!merged) return FailWrap("failed to merge builtin variables", merged.error());
          it->second = std::move(*merged);
          continue;
        }
      }
      result.insert_or_assign(name, value);
    }
  }
  return result;
}

}  // namespace orlan::topologymutation
